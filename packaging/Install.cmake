# What `cmake --install` puts beside the executable, and the Debian package CPack makes of it
# (scripts/package). The package's version is the project's.
include(GNUInstallDirs)

set(COLLAB_PACKAGE_MAINTAINER "collab-node developers <collab-node@example.org>"
    CACHE STRING "Maintainer field of the Debian package (and its changelog)")
set(COLLAB_INSTALL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(COLLAB_PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# The unit names the executable where this install puts it.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/collab-node@.service.in
               ${COLLAB_PACKAGING_OUT}/collab-node@.service @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/collab-node-metrics@.service.in
               ${COLLAB_PACKAGING_OUT}/collab-node-metrics@.service @ONLY)
# The changelog is kept by hand, one entry per release: its first entry must be this version's.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in COLLAB_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT COLLAB_CHANGELOG_TOP MATCHES "^collab-node \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog.in starts with \"${COLLAB_CHANGELOG_TOP}\", not an entry for "
                      "${PROJECT_VERSION}: add the release's entry at its top")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in ${COLLAB_PACKAGING_OUT}/changelog @ONLY)
# So is the metrics tool's --version.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/node-metrics COLLAB_METRICS_VERSION REGEX "^VERSION = ")
if(NOT COLLAB_METRICS_VERSION STREQUAL "VERSION = \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "scripts/node-metrics says ${COLLAB_METRICS_VERSION}, not ${PROJECT_VERSION}: set its VERSION")
endif()

# Debian keeps man pages and changelogs compressed, without a time stamp in the gzip header.
find_program(COLLAB_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${COLLAB_PACKAGING_OUT}/collab-node.1.gz
  COMMAND ${COLLAB_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/man/collab-node.1 > ${COLLAB_PACKAGING_OUT}/collab-node.1.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/collab-node.1
  COMMENT "gzip collab-node.1")
add_custom_command(
  OUTPUT ${COLLAB_PACKAGING_OUT}/collab-node-metrics.1.gz
  COMMAND ${COLLAB_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/man/collab-node-metrics.1 > ${COLLAB_PACKAGING_OUT}/collab-node-metrics.1.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/collab-node-metrics.1
  COMMENT "gzip collab-node-metrics.1")
add_custom_command(
  OUTPUT ${COLLAB_PACKAGING_OUT}/changelog.gz
  COMMAND ${COLLAB_GZIP} -9nc ${COLLAB_PACKAGING_OUT}/changelog > ${COLLAB_PACKAGING_OUT}/changelog.gz
  DEPENDS ${COLLAB_PACKAGING_OUT}/changelog
  COMMENT "gzip changelog")
add_custom_target(collab_packaging_files ALL
  DEPENDS ${COLLAB_PACKAGING_OUT}/collab-node.1.gz ${COLLAB_PACKAGING_OUT}/collab-node-metrics.1.gz
          ${COLLAB_PACKAGING_OUT}/changelog.gz)

set(COLLAB_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/collab-node)
install(PROGRAMS scripts/node-metrics DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME collab-node-metrics)
install(FILES ${COLLAB_PACKAGING_OUT}/collab-node.1.gz ${COLLAB_PACKAGING_OUT}/collab-node-metrics.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${COLLAB_PACKAGING_OUT}/collab-node@.service ${COLLAB_PACKAGING_OUT}/collab-node-metrics@.service
              packaging/collab-node-metrics@.timer DESTINATION lib/systemd/system)
install(FILES README.md packaging/copyright ${COLLAB_PACKAGING_OUT}/changelog.gz DESTINATION ${COLLAB_DOCDIR})
# The guides the README points at, beside it as in the repository, so that its links hold.
install(FILES docs/service.md docs/security.md docs/library.md docs/wire.md docs/faults.md docs/development.md
              docs/icegrid.md
        DESTINATION ${COLLAB_DOCDIR}/docs)
install(FILES packaging/local.cfg packaging/ice.cfg packaging/credentials.conf DESTINATION ${COLLAB_DOCDIR}/examples)
# A group deployed with IceGrid: the application's descriptor, a registry's and a node's settings.
install(FILES packaging/icegrid/collab-group.xml packaging/icegrid/registry.cfg packaging/icegrid/node.cfg
        DESTINATION ${COLLAB_DOCDIR}/examples/icegrid)
# The settings every service instance reads before its own ice.cfg: a conffile, kept when edited.
install(FILES packaging/service.cfg DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/collab-node)
file(WRITE ${COLLAB_PACKAGING_OUT}/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/collab-node/service.cfg\n")
# The library's packages carry the same copyright and changelog.
foreach(package libcollab${COLLAB_SOVERSION} libcollab-dev)
  if(package STREQUAL libcollab${COLLAB_SOVERSION})
    set(component lib)
  else()
    set(component dev)
  endif()
  install(FILES packaging/copyright ${COLLAB_PACKAGING_OUT}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
# The library guide's examples, with the headers they are built against.
install(FILES examples/cpp/CMakeLists.txt examples/cpp/chat.cpp examples/cpp/monitor.cpp
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libcollab-dev/examples/cpp COMPONENT dev)
install(FILES examples/python/collab_member.py DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libcollab-dev/examples/python
        COMPONENT dev)
install(FILES packaging/libcollab${COLLAB_SOVERSION}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME libcollab${COLLAB_SOVERSION} COMPONENT lib)

set(CPACK_PACKAGE_NAME collab-node)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${COLLAB_PACKAGE_MAINTAINER})
# Three packages: the node, the layer's shared library and its development files.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL node lib dev)
set(CPACK_DEBIAN_NODE_PACKAGE_NAME collab-node)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libcollab${COLLAB_SOVERSION})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcollab-dev)
# Each description's first line is the package's summary.
set(CPACK_DEBIAN_NODE_DESCRIPTION "node of a small peer-to-peer collaboration group on ZeroC Ice\n\
Every member of a group runs the same program with its own local.cfg.\n\
A node serves one Ice object on one TCP and one UDP endpoint, reaches\n\
and announces itself to its configured peers, accepts the nodes that\n\
announce themselves to it, and every two seconds sends a burst of ten\n\
doubles and ten ints to all its contacts, which print what they receive.\n\
.\n\
The package holds the node, a systemd template unit that runs one node\n\
per directory /etc/collab-node/NAME/, example settings, and\n\
collab-node-metrics, which reads a node's call and dispatch counts\n\
through Ice's admin facility.")
set(CPACK_DEBIAN_LIB_DESCRIPTION "collab-node's collaboration layer as a shared library\n\
libcollab lets an application be a member of a collab-node group: it\n\
serves the group's Ice object, reaches and announces itself to its\n\
peers, and sends and receives doubles, ints, strings and matrices as\n\
collab-node does.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "collab-node's collaboration layer as a shared library (development files)\n\
The headers of libcollab (include/collab), its CMake package\n\
(find_package(Collab) gives the target Collab::collab) and its\n\
pkg-config file (collab.pc), for building applications that are\n\
members of a collab-node group.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_NODE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# collab-node-metrics is Python; the node itself needs only what dpkg-shlibdeps finds.
set(CPACK_DEBIAN_NODE_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_NODE_PACKAGE_RECOMMENDS "python3-zeroc-ice")
# The library's shlibs file (for the packages with a shared library: only libcollab${COLLAB_SOVERSION}) and its
# ldconfig trigger, in place of CPack's postinst and postrm that would call ldconfig; the
# development files go with the library's very version.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/libcollab${COLLAB_SOVERSION}/triggers ${CMAKE_CURRENT_SOURCE_DIR}/packaging/libcollab${COLLAB_SOVERSION}/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/libcollab${COLLAB_SOVERSION}/postrm)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libcollab${COLLAB_SOVERSION} (= ${PROJECT_VERSION})")
# What dh_installsystemd would add: systemd reloads its units on install, upgrade and removal,
# and the running instances are stopped on removal.
set(CPACK_DEBIAN_NODE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm ${COLLAB_PACKAGING_OUT}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
