// What the library prints at load and at unload: one line for each registry,
// the families' in the order of the family table, then the cell's. Written
// here once for the suites that read them; family_tables_test names a family
// whose console name is missing.
#pragma once

#include <string>

namespace console_lines {

inline constexpr const char* kConsoleNames[] = {"mitsubishiPlc", "mitsubishiFX5UPlc", "siemensPlc", "quelvoPlc"};
inline constexpr size_t kRegistryCount = sizeof kConsoleNames / sizeof kConsoleNames[0];

// "<name>_<word>\n" for each registry: the lines of the load ("init") or the unload ("free").
inline std::string consoleLines(const char* word) {
    std::string lines;
    for (const char* name : kConsoleNames) lines += std::string(name) + "_" + word + "\n";
    return lines;
}

}  // namespace console_lines
