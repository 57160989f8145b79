// quelvoctl's command table: the cell's commands (cell_command_rows.h), then the
// tool's own, which run the page, the broker and the watchers.
#pragma once

#include <string>
#include <vector>

#include "command_row.h"

// Every command, in the order of --help.
const std::vector<Command>& commandTable();
const Command* findCommand(const std::string& name);
// The command whose name is nearest a mistyped one, by edit distance; empty
// when none is near enough to be what was meant.
std::string closestCommand(const std::string& name);
