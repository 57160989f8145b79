// Clock, local time, files and directories of the win32 backend.
#include "platform_backend.h"

void fillClockAndFileOps(PlatformOps&) {}
