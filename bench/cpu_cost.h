// The library's own work per exchange: the exports run with the socket entries
// of the platform table answered from memory, so that what is left is the
// CPU time of the library's code between the system calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "clients.h"

namespace bench {

struct CpuSubject {
    const Operation* operation;
    Session* session;  // open against a real peer; its socket is not touched
};

// Nanoseconds per exchange by operation id; false when an exchange failed.
bool measureLibraryCpu(const std::vector<CpuSubject>& subjects, int exchanges, std::map<std::string, double>* out);

}  // namespace bench
