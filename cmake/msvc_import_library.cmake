# quelvo.lib, the import library an MSVC host links, made from the DLL's own
# export table by lld-link: each import then asks quelvo.dll for exactly the
# name it exports. On x86 those are the decorated _name@N, which `lib /def`
# decorates a second time (__name@N) or, written without the underscore,
# imports as name@N; lld-link binds the C symbol _name@N to the export _name@N.
# With no input but the .def, lld-link writes the import library only.
find_program(QUELVO_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QUELVO_MSVC_MACHINE x64)
else()
  set(QUELVO_MSVC_MACHINE x86)
endif()
set(QUELVO_MSVC_IMPORT_LIBRARY ${CMAKE_CURRENT_BINARY_DIR}/quelvo.lib)
add_custom_command(OUTPUT ${QUELVO_MSVC_IMPORT_LIBRARY}
  COMMAND ${QUELVO_LLD_LINK} /nologo /dll /noentry /machine:${QUELVO_MSVC_MACHINE} /def:${QUELVO_DEF}
          /implib:${QUELVO_MSVC_IMPORT_LIBRARY}
  DEPENDS ${QUELVO_DEF}
  COMMENT "MSVC import library quelvo.lib (${QUELVO_MSVC_MACHINE})"
  VERBATIM)
add_custom_target(quelvo_msvc_import_library ALL DEPENDS ${QUELVO_MSVC_IMPORT_LIBRARY})
