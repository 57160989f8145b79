// Serial ports of the win32 backend.
#include "platform_backend.h"

void fillSerialOps(PlatformOps&) {}
