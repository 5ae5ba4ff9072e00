# libcollab.so: the layer for applications, with the headers of include/collab, a CMake package
# (find_package(Collab) gives Collab::collab) and a pkg-config file (collab.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# 2: the options, contacts and send results became classes that can grow without changing their
# size, the receiver took the member events, and ownHost() returns by value.
set(COLLAB_SOVERSION 2)
set(COLLAB_LIBRARY_VERSION ${PROJECT_VERSION})


add_library(collab SHARED $<TARGET_OBJECTS:collab_layer_objects> layer/api/Layer.cpp layer/api/LayerOptions.cpp
                          layer/api/SendLimit.cpp layer/api/Version.cpp)
target_include_directories(collab PRIVATE ${COLLAB_LAYER_INCLUDES})
target_include_directories(collab PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
                                         $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_definitions(collab PRIVATE ICE_CPP11_MAPPING COLLAB_BUILDING_LIBRARY
  COLLAB_LIBRARY_VERSION_TEXT="${COLLAB_LIBRARY_VERSION}" COLLAB_LIBRARY_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  COLLAB_LIBRARY_VERSION_MINOR=${PROJECT_VERSION_MINOR} COLLAB_LIBRARY_VERSION_PATCH=${PROJECT_VERSION_PATCH})
target_compile_features(collab PUBLIC cxx_std_11)
target_link_libraries(collab PRIVATE Ice::Ice++11 Ice::IceSSL++11 Threads::Threads)
# Only what COLLAB_API marks is exported; the version script also keeps the template code that
# the library instantiates from Ice's and the standard library's headers to itself.
set_target_properties(collab PROPERTIES
  VERSION ${COLLAB_LIBRARY_VERSION}
  SOVERSION ${COLLAB_SOVERSION}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/libcollab.map)
target_link_options(collab PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/cmake/libcollab.map
                    -Wl,--no-undefined)

install(TARGETS collab EXPORT CollabTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(DIRECTORY include/collab DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(COLLAB_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Collab)
install(EXPORT CollabTargets NAMESPACE Collab:: FILE CollabTargets.cmake DESTINATION ${COLLAB_CMAKEDIR}
        COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/CollabConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/CollabConfig.cmake INSTALL_DESTINATION ${COLLAB_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CollabConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CollabConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/CollabConfigVersion.cmake
        DESTINATION ${COLLAB_CMAKEDIR} COMPONENT dev)

# pkg-config: the prefix found from where the file lies, so that an install moved elsewhere
# (cmake --install --prefix, DESTDIR) still names its own headers and library.
set(COLLAB_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${COLLAB_PC_DIR})
  set(COLLAB_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  string(REGEX REPLACE "[^/]+" ".." COLLAB_PC_UP ${COLLAB_PC_DIR})
  set(COLLAB_PC_PREFIX "\${pcfiledir}/${COLLAB_PC_UP}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
    set(COLLAB_PC_${kind} ${CMAKE_INSTALL_${kind}})
  else()
    set(COLLAB_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/collab.pc.in ${CMAKE_CURRENT_BINARY_DIR}/collab.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/collab.pc DESTINATION ${COLLAB_PC_DIR} COMPONENT dev)
