// Serial ports of the posix backend.
#include "platform_backend.h"

void fillSerialOps(PlatformOps&) {}
