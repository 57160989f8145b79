# The .debs, split as Debian splits a library: libquelvo0 holds libquelvo.so.0
# (what a host runs with), libquelvo-dev the header, the libquelvo.so link,
# quelvo.pc and the CMake package (what a host's build needs), quelvo the tools.
# Each carries the copyright file and the changelog under /usr/share/doc.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE quelvo)
set(CPACK_STRIP_FILES ON)
set(quelvo_soname_package libquelvo${PROJECT_VERSION_MAJOR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${quelvo_soname_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# quelvoctl serve is header-only Boost.Beast: nothing more to depend on.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
# Each description is the long text below the one synopsis CPack gives every
# package (CPACK_PACKAGE_DESCRIPTION_SUMMARY).
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "libquelvo drives the PLC of a conveyor cell over the FX
programming port (serial or TCP), Modbus TCP to an FX5U, or the
Siemens command protocol. This package holds the shared library.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# ldconfig runs by dpkg's trigger, as Debian asks of a shared library.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquelvo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${quelvo_soname_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "The development files for building a host against libquelvo:
the header quelvo.h, the link libquelvo.so, the pkg-config file
quelvo.pc and the CMake package (find_package(quelvo) gives the
target quelvo::quelvo).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quelvo)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION misc)
# quelvoctl's bridge and fleet speak MQTT through Debian's libmosquitto (the symbols it uses: >= 1.6,
# as dpkg-shlibdeps finds).
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "${quelvo_soname_package} (= ${PROJECT_VERSION}), libc6, libgcc-s1, libmosquitto1 (>= 1.6), libstdc++6")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "The tools of libquelvo: quelvoctl drives a cell from a terminal,
a script or its web page (quelvoctl serve); plcsim simulates the
cell's PLC of each family for testing a host; quelvoctl bridge puts a
line of cells on an MQTT broker and quelvoctl fleet shows the line.")

# The changelog, compressed as Debian asks (gzip -9, no name or time stamp); its
# latest entry must be this version.
set(quelvo_changelog ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quelvo_changelog})
file(STRINGS ${quelvo_changelog} quelvo_changelog_top LIMIT_COUNT 1)
if(NOT quelvo_changelog_top MATCHES "^quelvo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the latest entry is not version ${PROJECT_VERSION}")
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
execute_process(COMMAND gzip -9 -n -c ${quelvo_changelog} OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
foreach(component runtime development tools)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The .debs install into /usr alone: their quelvo.pc names it plainly.
set(QUELVO_PC_PREFIX /usr)
configure_file(${PROJECT_SOURCE_DIR}/cmake/quelvo.pc.in ${PROJECT_BINARY_DIR}/debian/quelvo.pc @ONLY)
set(CPACK_QUELVO_PLAIN_PC ${PROJECT_BINARY_DIR}/debian/quelvo.pc)
set(CPACK_QUELVO_PC_PATH ${CMAKE_INSTALL_LIBDIR}/pkgconfig/quelvo.pc)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_plain_pc.cmake)
