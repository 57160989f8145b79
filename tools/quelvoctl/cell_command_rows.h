// The cell's commands: its named commands and modes (cell_vocabulary's
// tables), the M bits, the D registers, a raw frame and the status. These rows
// alone have page forms, so the page and the broker send nothing else.
#pragma once

#include <string>
#include <vector>

#include "command_row.h"

// In the order of --help.
const std::vector<Command>& cellCommandRows();
// The row and form of a page command; false for a name the page may not send.
bool findPageForm(const std::string& name, const Command** row, const PageForm** form);
// --help's paragraph on the kinds whose program takes no value with a bit
// (set-m BIT 0 and a mode's off set the bit); empty when there are none.
std::string valuelessKindsText();
