// Built into a variant of the library: the socket start-up fails, and every
// clean-up call is announced, before the entry point runs.
#include "runtime/platform/platform.h"

namespace {

const int kSystemNotReady = 10091;

int failingStartup(uint16_t, uint16_t*) {
    if (platformOps().setSocketLastError) platformOps().setSocketLastError(kSystemNotReady);
    return kSystemNotReady;
}

int announcedCleanup() {
    platformOps().consoleWrite("socketCleanup called\n");
    return 0;
}

void inject() {
    platformOps().socketStartup = failingStartup;
    platformOps().socketCleanup = announcedCleanup;
}

}  // namespace

#if defined(_WIN32)
// Static construction of a DLL runs before its DllMain.
static const int injected = (inject(), 0);
#else
__attribute__((constructor(101))) static void injectBeforeAttach() { inject(); }
#endif
