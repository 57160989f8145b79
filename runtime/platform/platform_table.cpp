// The table of platform operations in force, assembled once from the backend.
#include "platform_backend.h"

namespace {

PlatformOps makeDefaultOps() {
    PlatformOps ops = {};
    fillBaseOps(ops);
    fillSocketOps(ops);
    fillSerialOps(ops);
    fillClockAndFileOps(ops);
    fillCRuntimeOps(ops);
    return ops;
}

}  // namespace

const PlatformOps& platformDefaultOps() {
    static const PlatformOps defaults = makeDefaultOps();
    return defaults;
}

PlatformOps& platformOps() {
    static PlatformOps current = platformDefaultOps();
    return current;
}
