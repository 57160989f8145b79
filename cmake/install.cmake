# Installation and packages: header, libraries, the .def, pkg-config and CMake
# package files; CPack makes a ZIP on Windows and a .deb on Linux.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quelvo EXPORT quelvoTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# quelvo.h stands alone: the vocabulary's tables are the library's own.
install(FILES ${PROJECT_SOURCE_DIR}/include/quelvo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(QUELVO_DEF)
  install(FILES ${QUELVO_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  install(FILES ${PROJECT_SOURCE_DIR}/exports/quelvo.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT quelvoTargets NAMESPACE quelvo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quelvo)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quelvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quelvoConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quelvo)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quelvoConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quelvoConfig.cmake ${PROJECT_BINARY_DIR}/quelvoConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quelvo)

# The way up from the .pc file's folder to the prefix ("../.." for lib/pkgconfig), so that the
# file holds no absolute path: the prefix given at install time is not known when configuring.
file(RELATIVE_PATH QUELVO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUELVO_PC_TO_PREFIX "${QUELVO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quelvo.pc.in ${PROJECT_BINARY_DIR}/quelvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quelvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_NAME quelvo)
set(CPACK_PACKAGE_VENDOR quelvo)
set(CPACK_PACKAGE_CONTACT "quelvo developers <dev@quelvo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Drives the PLC of a conveyor cell through plain C exports")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  # One ZIP per architecture: quelvo-VERSION-win32.zip and quelvo-VERSION-win64.zip.
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # quelvoctl serve is header-only Boost.Beast: nothing more to depend on.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()
include(CPack)
