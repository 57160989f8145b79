// Sockets of the win32 backend.
#include "platform_backend.h"

void fillSocketOps(PlatformOps&) {}
