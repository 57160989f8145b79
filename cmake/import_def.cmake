# Turns the DLL's export table into the one dlltool needs for a MinGW import
# library: the C symbol (name@N) imported under the exported name (_name@N).
file(STRINGS "${DEF}" lines)
set(out "LIBRARY quelvo.dll\nEXPORTS\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*_([A-Za-z0-9_]+@[0-9]+)[ \t]*=")
    string(APPEND out "  ${CMAKE_MATCH_1} == _${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${out}")
