// quelvoctl fleet: one read-only page for the whole line, every cell that the
// bridges put on the broker, live, with serve's rules for hosts, origins, the
// token and the limits.
#pragma once

#include <string>
#include <vector>

#include "serve_options.h"

struct FleetOptions {
    ServeOptions page;  // --listen, --token, --allow-host, --url-file; read-only
    BrokerOptions broker;
    std::string prefix = kDefaultTopicPrefix;
};

extern const char* const kFleetHelp;

bool parseFleetOptions(const std::vector<std::string>& args, FleetOptions* options, std::string* problem);
int fleet(const FleetOptions& options);
