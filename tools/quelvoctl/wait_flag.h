// quelvoctl wait FLAG=VALUE: poll the status until a flag has a value, so a
// script (or a person pasting the quick start) goes on once the cell has acted.
#pragma once

#include <string>

#include "command_row.h"

extern const char* const kWaitFlagDetails;

// FLAG is statusN or its label (any case; '-' or '_' for a blank), VALUE 0 or 1.
bool parseWaitFlag(const CommandCall& call, Invocation* out, std::string* problem);
