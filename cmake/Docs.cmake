# The API reference of include/collab (docs/Doxyfile.in), when Doxygen is there: the target
# `docs` writes it to docs/html in the build tree and fails on any warning.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  configure_file(docs/Doxyfile.in ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile @ONLY)
  file(GLOB COLLAB_PUBLIC_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/include/collab/*.h)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/docs/html/index.html
    COMMAND ${DOXYGEN_EXECUTABLE} ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile
    DEPENDS ${COLLAB_PUBLIC_HEADERS} ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile
    COMMENT "Doxygen: the API reference of include/collab")
  add_custom_target(docs DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/docs/html/index.html)
endif()
