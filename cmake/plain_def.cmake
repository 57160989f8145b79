# Turns the DLL's export table (decorated stdcall names) into the one of the
# 64-bit DLL: the same functions under their plain names, nothing else.
file(STRINGS "${DEF}" lines)
set(out "; Generated from exports/quelvo.def: the 64-bit export table, plain names only.\nLIBRARY quelvo.dll\nEXPORTS\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*_([A-Za-z0-9_]+)@[0-9]+[ \t]*=")
    string(APPEND out "  ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${out}")
