// Sockets of the posix backend.
#include "platform_backend.h"

void fillSocketOps(PlatformOps&) {}
