// The library's entry points on POSIX: attach when loaded, detach when unloaded.
#include "../lifecycle.h"

__attribute__((constructor)) static void onLibraryLoad() { libraryAttach(); }

__attribute__((destructor)) static void onLibraryUnload() { libraryDetach(); }
