// The DLL entry point: attach and detach as the loader reports them.
#include <windows.h>

#include "../lifecycle.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        libraryAttach();
    } else if (reason == DLL_PROCESS_DETACH) {
        libraryDetach();
    }
    return TRUE;
}
