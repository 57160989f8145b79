# Installation and packages: header, libraries, pkg-config and CMake package
# files, and on Windows the .def, the MSVC import library, a README.txt and the
# example host. CPack makes a ZIP on Windows and, on Linux, the .debs as Debian
# splits a library: libquelvo0 (the runtime), libquelvo-dev (what a host's build
# needs) and quelvo (the tools).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quelvo EXPORT quelvoTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# quelvo.h stands alone: the vocabulary's tables are the library's own.
install(FILES ${PROJECT_SOURCE_DIR}/include/quelvo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(WIN32)
  install(FILES ${QUELVO_DEF} ${QUELVO_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  # What README.txt says for this machine.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QUELVO_ZIP_BITS 64)
    set(QUELVO_ZIP_OTHER "a 32-bit process needs quelvo-${PROJECT_VERSION}-win32.zip")
    set(QUELVO_ZIP_NAMES "x64 has one calling convention and no decoration: every function is exported
under its plain name, as quelvo.h declares it (quelvoPlc_open), and nothing else.")
    set(QUELVO_ZIP_OPEN_NAME quelvoPlc_open)
    set(QUELVO_ZIP_MSVC_PROMPT x64)
    set(QUELVO_ZIP_MINGW x86_64-w64-mingw32)
    set(QUELVO_ZIP_WHEEL win_amd64)
  else()
    set(QUELVO_ZIP_BITS 32)
    set(QUELVO_ZIP_OTHER "a 64-bit process needs quelvo-${PROJECT_VERSION}-win64.zip")
    set(QUELVO_ZIP_NAMES "Every function is stdcall and exported under its decorated name only: an
underscore, the name, @ and the bytes of its arguments (4 each), e.g.
_quelvoPlc_open@12 for quelvoPlc_open(PlcHandle*, PlcType, const char*).
quelvo.lib and libquelvo.dll.a bind each call to that name; GetProcAddress
and DllImport must ask for it. Do not make an import library from quelvo.def
with lib /def: it decorates the names a second time (__quelvoPlc_open@12).")
    set(QUELVO_ZIP_OPEN_NAME _quelvoPlc_open@12)
    set(QUELVO_ZIP_MSVC_PROMPT x86)
    set(QUELVO_ZIP_MINGW i686-w64-mingw32)
    set(QUELVO_ZIP_WHEEL win32)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows_zip_readme.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY
                 NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/cell_host/cell_host.c ${PROJECT_SOURCE_DIR}/examples/cell_host/CMakeLists.txt
    DESTINATION examples/cell_host COMPONENT development)
endif()

install(EXPORT quelvoTargets NAMESPACE quelvo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quelvo COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quelvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quelvoConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quelvo)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quelvoConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quelvoConfig.cmake ${PROJECT_BINARY_DIR}/quelvoConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quelvo COMPONENT development)

# The way up from the .pc file's folder to the prefix ("../.." for lib/pkgconfig), so that the
# file holds no absolute path: the prefix given at install time is not known when configuring.
# The .debs' copy names /usr plainly instead (see cmake/deb_plain_pc.cmake).
file(RELATIVE_PATH QUELVO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUELVO_PC_TO_PREFIX "${QUELVO_PC_TO_PREFIX}")
set(QUELVO_PC_PREFIX "\${pcfiledir}/${QUELVO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quelvo.pc.in ${PROJECT_BINARY_DIR}/quelvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quelvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

set(CPACK_PACKAGE_NAME quelvo)
set(CPACK_PACKAGE_VENDOR quelvo)
set(CPACK_PACKAGE_CONTACT "quelvo developers <dev@quelvo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Drives the PLC of a conveyor cell through plain C exports")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  # One ZIP per architecture: quelvo-VERSION-win32.zip and quelvo-VERSION-win64.zip.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win${QUELVO_ZIP_BITS})
else()
  include(cmake/debian_packages.cmake)
endif()
include(CPack)
