// The library takes dotted IPv4 addresses only: quelvoctl resolves a host
// name in a TCP address before it opens the cell.
#pragma once

#include <string>

#include "cell_kinds.h"

// The address the library is given: "127.0.0.1:5020" for "localhost:5020",
// the text itself when it names no host. False with what went wrong when the
// name has no IPv4 address.
bool libraryAddress(const CellKind& kind, const std::string& address, std::string* opened, std::string* problem);
