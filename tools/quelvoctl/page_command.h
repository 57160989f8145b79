// A command for the cell as its page and the broker send it: a JSON object
// {"command": NAME, FIELD: integer, ...}, checked by the command's own row
// before anything goes to the PLC.
#pragma once

#include <string>

#include "cell_kinds.h"
#include "command_row.h"
#include "json_text.h"

struct PageCommand {
    std::string label;  // for the timeline and the results: "open-door", "set-m M15=1"
    Invocation invocation;
};

// False with one line saying what is wrong.
bool parsePageCommand(const Json& body, const CellKind& kind, PageCommand* command, std::string* problem);
bool parsePageCommand(const std::string& text, const CellKind& kind, PageCommand* command, std::string* problem);
