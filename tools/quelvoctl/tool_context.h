// What a quelvoctl command runs with once the cell is open.
#pragma once

#include <string>

#include "cell_kinds.h"
#include "flag_labels.h"
#include "quelvo_library.h"

const int kExitOk = 0;
const int kExitPlcFailure = 1;
const int kExitUsage = 2;

struct ToolContext {
    const QuelvoLibrary* lib;
    PlcHandle handle;
    const CellKind* kind;
    std::string address;
    bool json;
    FlagLabels labels = {};
    // False once watch --reopen has closed a lost cell and not yet opened it again.
    bool cellOpen = true;
};
