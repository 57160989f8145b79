// The library as quelvoctl reaches it: loaded at run time, so that its load and
// unload lines never reach the program's standard output and its trace lines
// go to standard error, leaving standard output to the command's result.
#pragma once

#include <stdio.h>

#include <string>

#include "quelvo.h"

// Every export the program calls, with the byte count of its arguments (the
// decoration of its 32-bit Windows name).
#define QUELVOCTL_EXPORTS(X)           \
    X(quelvoPlc_open, 12)              \
    X(quelvoPlc_close, 4)              \
    X(quelvoPlc_setM, 12)              \
    X(quelvoPlc_sendCommand, 8)        \
    X(quelvoPlc_getData, 12)           \
    X(quelvoPlc_setData, 12)           \
    X(quelvoPlc_getPlcStatus, 8)       \
    X(quelvoPlc_comparePlcStatus, 8)   \
    X(quelvoPlc_setTestMode, 8)        \
    X(quelvoPlc_setTrafficMode, 8)     \
    X(quelvoPlc_setBarcodeMode, 8)     \
    X(quelvoPlc_setWeighMode, 8)       \
    X(quelvoPlc_setNonClosedMode, 8)   \
    X(quelvoPlc_initialize, 4)         \
    X(quelvoPlc_openDoor, 4)           \
    X(quelvoPlc_closeDoor, 4)          \
    X(quelvoPlc_readTagsSuccess, 4)    \
    X(quelvoPlc_readTagsFailed, 4)     \
    X(quelvoPlc_scanBarcodeSuccess, 4) \
    X(quelvoPlc_scanBarcodeFailed, 4)  \
    X(quelvoPlc_weighingCompleted, 4)  \
    X(quelvoPlc_a_forward, 4)          \
    X(quelvoPlc_a_stop, 4)             \
    X(quelvoPlc_a_backOff, 4)          \
    X(quelvoPlc_b_forward, 4)          \
    X(quelvoPlc_b_stop, 4)             \
    X(quelvoPlc_b_backOff, 4)          \
    X(quelvoPlc_b_rollback, 4)         \
    X(quelvoPlc_c_forward, 4)          \
    X(quelvoPlc_c_stop, 4)             \
    X(quelvoPlc_c_backOff, 4)

struct QuelvoLibrary {
#define QUELVOCTL_MEMBER(name, bytes) decltype(&::name) name = nullptr;
    QUELVOCTL_EXPORTS(QUELVOCTL_MEMBER)
#undef QUELVOCTL_MEMBER
};

// Loads the library found next to the program (or in the installed library
// folder, or on the system's search path). Null, with the reason, when it
// cannot be loaded or lacks an export.
const QuelvoLibrary* loadQuelvo(std::string* problem);
// Unloads it; its unload lines go nowhere either.
void unloadQuelvo();
// The program's own standard output, for the command's result.
FILE* resultOut();
