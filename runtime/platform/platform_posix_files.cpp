// Clock, local time, files and directories of the posix backend.
#include "platform_backend.h"

void fillClockAndFileOps(PlatformOps&) {}
