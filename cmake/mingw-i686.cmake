# Cross build of the 32-bit Windows DLL with mingw-w64 (posix thread model).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUELVO_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw_common.cmake)
