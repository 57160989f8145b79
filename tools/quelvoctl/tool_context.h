// What a quelvoctl command runs with once the cell is open.
#pragma once

#include <string>

#include "quelvo_library.h"

const int kExitOk = 0;
const int kExitPlcFailure = 1;
const int kExitUsage = 2;

struct ToolContext {
    const QuelvoLibrary* lib;
    PlcHandle handle;
    PlcType type;
    std::string address;
    bool json;
};

// kExitOk for PLC_OK; otherwise names the result on standard error and gives kExitPlcFailure.
int reportResult(PlcResult result);
