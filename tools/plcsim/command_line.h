// plcsim's command line: the options and faults every kind takes, those of
// each kind's row, the --help they make, and what a command line asks for.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plc_kind.h"
#include "simulator.h"

namespace plcsim {

// The kind served and the options given.
struct Server {
    const PlcKind* kind = nullptr;
    std::unique_ptr<Simulator> simulator;
    // Every number option's value by its name, common and every kind's alike;
    // set while the command line is read, only read afterwards (control lines too).
    std::map<std::string, long> numbers;
};

// What the command line asks for beyond the number options.
struct Request {
    bool pty = false, cell = true, quiet = false, help = false;
    std::string serial, portFile;
    std::vector<std::string> faults;
    // The options of another kind given with a value of their own.
    std::vector<std::string> foreignOptions;
};

// The text of --help (the cell model's mapping follows it).
std::string usage();

// A number of `base` within minimum..maximum, the whole text of it.
bool parseNumber(const std::string& text, long base, long minimum, long maximum, long* value);

// Reads the options after the kind into the server's numbers and the request;
// false with a usage error's text.
bool parseOptions(int argc, char** argv, Server& server, Request* request, std::string* problem);

// Checks the request against the kind, switches its faults on and sets the
// kind's options and the fault window; false with a usage error's text.
bool setUp(Server& server, const Request& request, std::string* problem);

// Switches the fault of that name (one of every kind, or one of the served
// kind's); false for none.
bool setFault(Server& server, const std::string& name, bool on);
// The figure a fault uses, for the log: " (3500 ms)".
std::string faultDetail(Server& server, const std::string& name);

}  // namespace plcsim
