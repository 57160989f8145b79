// plcsim's command line.
#include "command_line.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace plcsim {

namespace {

// The options every kind takes, in the order of --help; a kind's own options
// follow the line their row names.
const NumberOption kCommonNumbers[] = {
    {"--port", 10, 0, 65535, 0, "  --port N             TCP port on 127.0.0.1 (0: a free one; default 0)\n", nullptr,
     nullptr},
    {"--delay", 10, 0, 60000, 200, "  --delay MS           how long the cell takes to act on a command (default 200)\n",
     nullptr, nullptr},
    {"--max-connections", 10, 1, 100000, static_cast<long>(Simulator::kDefaultConnectionLimit),
     "  --max-connections N  connections open at once; more are closed when accepted (default 64)\n", nullptr, nullptr},
    {"--idle-timeout", 10, 0, 86400, Simulator::kDefaultIdleTimeoutMs / 1000,
     "  --idle-timeout S     close a connection that sends nothing for S seconds (default 60; 0: never)\n", nullptr,
     nullptr},
    {"--slow-ms", 10, 0, 600000, 1000,
     "  --slow-ms MS         how late the slow fault answers (default 1000; the library waits 3000)\n", nullptr,
     nullptr},
    {"--split", 10, 1, 1000, 3,
     "  --split N            how many pieces the split fault cuts an answer into (default 3)\n", nullptr, nullptr},
    {"--fault-after", 10, 0, 2000000000, 0,
     "  --fault-after N      answer the first N requests normally (counted over every connection)\n", nullptr, nullptr},
    {"--fault-count", 10, 0, 2000000000, 0,
     "  --fault-count N      then apply the faults to N requests only, and answer normally again\n", nullptr, nullptr},
};

// The faults of every kind.
const FaultSwitch kCommonFaults[] = {
    {"silent", [](CommonFaults& f, Protocol&, bool on, long) { f.silent = on; }, nullptr, nullptr},
    {"close", [](CommonFaults& f, Protocol&, bool on, long) { f.closeOnRequest = on; }, nullptr, nullptr},
    {"reset", [](CommonFaults& f, Protocol&, bool on, long) { f.resetOnRequest = on; }, nullptr, nullptr},
    {"split", [](CommonFaults& f, Protocol&, bool on, long n) { f.splitPieces = on ? static_cast<int>(n) : 0; },
     "--split", " (%ld pieces)"},
    {"trailing", [](CommonFaults& f, Protocol&, bool on, long) { f.trailingBytes = on ? 2 : 0; }, nullptr, nullptr},
    {"slow", [](CommonFaults& f, Protocol&, bool on, long ms) { f.answerDelayMs = on ? static_cast<int>(ms) : 0; },
     "--slow-ms", " (%ld ms)"},
};

// Filters for plcKindNames, so that the help and the error texts follow the kind table instead of
// naming kinds themselves.
bool servesLines(const PlcKind& kind) { return kind.servesLines; }
bool hasStatusWord(const PlcKind& kind) { return kind.setStatusWord != nullptr; }

// The help lines of the kinds' own options that follow the option `after`.
std::string kindOptionLines(const char* after) {
    // Looks one level deep: an option is listed only if its helpAfter names one of the lines
    // usage() asks about, not another kind's option. helpAfter must not be null in a kind's row;
    // the common rows, where it is, do not pass through here.
    std::string text;
    for (size_t k = 0; k < kPlcKindCount; ++k) {
        for (const NumberOption& o : kPlcKinds[k]->options) {
            if (std::string(o.helpAfter) == after) text += o.help;
        }
    }
    return text;
}

// A common number option's help lines, and the kinds' options that follow it.
std::string numberLines(const char* name) {
    for (const NumberOption& o : kCommonNumbers) {
        if (std::string(o.name) == name) return o.help + kindOptionLines(name);
    }
    // A name missing from kCommonNumbers adds nothing to the help, so the names in usage() must
    // match the table exactly.
    return "";
}

// "faults (fx5u):      exception, wrong-transaction, oversized-length"
std::string faultLine(const std::string& who, Rows<FaultSwitch> faults) {
    // The label column is 20 wide: "faults (all kinds):" has 19 characters and keeps one space. A
    // kind's name of ten characters would leave none, and a longer one would be cut.
    std::string line = "faults (" + who + "):";
    line.resize(20, ' ');
    for (size_t i = 0; i < faults.size(); ++i) line += (i > 0 ? ", " : "") + std::string(faults[i].name);
    return line + "\n";
}

const FaultSwitch* findFault(const PlcKind& kind, const std::string& name) {
    // The common faults come first, so a kind's own fault needs a name that none of them has.
    // Faults of other kinds are not searched and count as unknown.
    for (const FaultSwitch& f : kCommonFaults) {
        if (name == f.name) return &f;
    }
    for (const FaultSwitch& f : kind.faults) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

// The number option named `name`: a common one, the kind's own or another
// kind's (`own` says which of the last two).
const NumberOption* findNumber(const PlcKind& kind, const std::string& name, bool* own) {
    *own = true;
    // Unlike findFault, this goes on through every kind, so that an option of another kind is
    // recognised, its value is read and checked, and the refusal can name the kind it belongs to.
    // When nothing is found, *own has no meaning.
    for (const NumberOption& o : kCommonNumbers) {
        if (name == o.name) return &o;
    }
    for (size_t k = 0; k < kPlcKindCount; ++k) {
        for (const NumberOption& o : kPlcKinds[k]->options) {
            *own = kPlcKinds[k] == &kind;
            if (name == o.name) return &o;
        }
    }
    return nullptr;
}

// The kinds whose own option `name` is.
std::string kindsWithOption(const std::string& name) {
    // Used for the refusal of a foreign option; several kinds sharing the name are joined with
    // commas.
    std::string kinds;
    for (size_t k = 0; k < kPlcKindCount; ++k) {
        for (const NumberOption& o : kPlcKinds[k]->options) {
            if (name == o.name) kinds += (kinds.empty() ? "" : ", ") + std::string(kPlcKinds[k]->name);
        }
    }
    return kinds;
}

// Every number option at its initial value: the common ones and every kind's.
void setInitialNumbers(Server& server) {
    // Other kinds' options get an entry too, and every figure a fault refers to must have one,
    // because setFault() and faultDetail() read it with at(), which throws on a missing key.
    for (const NumberOption& o : kCommonNumbers) server.numbers[o.name] = o.initial;
    for (size_t k = 0; k < kPlcKindCount; ++k) {
        for (const NumberOption& o : kPlcKinds[k]->options) server.numbers[o.name] = o.initial;
    }
}

}  // namespace

std::string usage() {
    std::string lineKinds = plcKindNames(", ", " or ", servesLines);
    // The order of the pieces is the order of the printed help. Kinds' own options are slotted in
    // after the line they name, so a new one needs no change here as long as that line has its
    // kindOptionLines or numberLines call.
    std::string text = "usage: plcsim " + plcKindNames("|", "|") +
                       " [--port N | --pty | --serial DEVICE] [options]\n"
                       "\n"
                       "Serves one simulated PLC of the conveyor cell on 127.0.0.1 and logs each\n"
                       "request (<-) and answer (->) in hexadecimal. It prints the address to give\n"
                       "the host (127.0.0.1:5020, /dev/pts/4:9600).\n"
                       "\n";
    text += numberLines("--port");
    text += "  --pty                " + lineKinds + " only: serve a pseudo-terminal\n" + kindOptionLines("--pty");
    text += "  --serial DEVICE      " + lineKinds + " only: serve an existing serial device (COM7, /dev/ttyUSB1)\n" +
            kindOptionLines("--serial");
    text += "  --port-file FILE     write the port (or the device path) to FILE once serving\n" +
            kindOptionLines("--port-file") + numberLines("--delay");
    text += "  --no-cell            plain PLC memory, no cell behind it\n" + kindOptionLines("--no-cell") +
            numberLines("--max-connections") + numberLines("--idle-timeout");
    text += "  --quiet              do not log requests and answers\n" + kindOptionLines("--quiet");
    text +=
        "\n"
        "Faults, for testing a host's error handling:\n"
        "  --fault NAME         switch a fault on at start (may be repeated)\n" +
        kindOptionLines("--fault") + numberLines("--slow-ms") + numberLines("--split") + numberLines("--fault-after") +
        numberLines("--fault-count") + "\n" + faultLine("all kinds", kCommonFaults);
    for (size_t k = 0; k < kPlcKindCount; ++k) {
        text += faultLine(kPlcKinds[k]->name, kPlcKinds[k]->faults);
    }
    // With no kind that has a status word, this is empty and the "status HEX" command is left out
    // of the help below.
    std::string statusKinds = plcKindNames(", ", " or ", hasStatusWord);
    text +=
        "\n"
        "While it runs, lines on standard input control it:\n"
        "  fault NAME on|off    switch a fault; answered after the time of day, as\n"
        "                       \"14:02:11.250  fault NAME on|off\"\n"
        "  set-m N 0|1 / get-m N / set-d N V / get-d N" +
        (statusKinds.empty() ? std::string() : " / status HEX (" + statusKinds + ")") +
        "\n"
        "  help / quit\n"
        "Ctrl-C or SIGTERM stops it cleanly.\n"
        "\n";
    return text;
}

bool parseNumber(const std::string& text, long base, long minimum, long maximum, long* value) {
    // strtol reads an empty text as 0 and stops at its end, so without this test it would pass as
    // a number.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but never resets it, so an old error would otherwise reject a
    // good number.
    errno = 0;
    long parsed = strtol(text.c_str(), &end, base);
    // *end is the first character not read, which refuses "12x". Both limits are included: for
    // --port, 65535 passes and 65536 does not. On failure *value keeps what it had.
    if (errno != 0 || *end != 0 || parsed < minimum || parsed > maximum) return false;
    *value = parsed;
    return true;
}

// Reads the options after the kind; false with a usage error's text.
bool parseOptions(int argc, char** argv, Server& server, Request* request, std::string* problem) {
    // Starts at argv[2], so server.kind must already be set. Numbers go straight into
    // server.numbers and the rest into the request; nothing touches the simulator until setUp().
    // The initial values go in first, so that an option not given still has its figure, and a
    // repeated option keeps its last value.
    setInitialNumbers(server);
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        bool own = false;
        const NumberOption* number = findNumber(*server.kind, arg, &own);
        bool hasValue = i + 1 < argc;
        if (number) {
            long value = 0;
            if (!hasValue) {
                *problem = arg + " needs a value";
                return false;
            }
            if (!parseNumber(argv[i + 1], number->base, number->minimum, number->maximum, &value)) {
                *problem = arg + " takes " + (number->base == 16 ? "a hexadecimal" : "a") + " number " +
                           std::to_string(number->minimum) + "-" + std::to_string(number->maximum) + ", not '" +
                           argv[i + 1] + "'";
                return false;
            }
            server.numbers[arg] = value;
            // A figure only a fault uses is harmless on any kind; a setting is not.
            if (!own && number->apply && value != number->initial) request->foreignOptions.push_back(arg);
            // Skips the value just read, which would otherwise be taken for an option.
            ++i;
        } else if (arg == "--help" || arg == "-h") {
            // Help ends the reading at once: mistakes after it are not reported, while one before
            // it has already returned false.
            request->help = true;
            return true;
        } else if (arg == "--pty") {
            request->pty = true;
        } else if (arg == "--no-cell") {
            request->cell = false;
        } else if (arg == "--quiet") {
            request->quiet = true;
        } else if (arg == "--serial" || arg == "--port-file" || arg == "--fault") {
            if (!hasValue) {
                *problem = arg + " needs a value";
                return false;
            }
            std::string value = argv[++i];
            if (arg == "--serial") request->serial = value;
            if (arg == "--port-file") request->portFile = value;
            // Only collected here. The names are checked and the faults switched on in setUp(),
            // once every number is known, so "--fault slow --slow-ms 3500" delays by 3500 ms
            // although the figure comes second.
            if (arg == "--fault") request->faults.push_back(value);
        } else {
            *problem = "unknown option '" + arg + "'";
            return false;
        }
    }
    return true;
}

// Checks what was asked against the kind and sets the simulator up; false with a usage error's text.
bool setUp(Server& server, const Request& request, std::string* problem) {
    // Needs server.simulator in place and parseOptions() done. The checks on lines and foreign
    // options come first, before anything in the simulator is changed.
    if ((request.pty || !request.serial.empty()) && !server.kind->servesLines) {
        *problem = "--pty and --serial are for the " + plcKindNames(", ", " or ", servesLines) + " kind";
        return false;
    }
    // Only the first foreign option is reported, with every kind that has it.
    if (!request.foreignOptions.empty()) {
        *problem = request.foreignOptions[0] + " is for the " + kindsWithOption(request.foreignOptions[0]) + " kind";
        return false;
    }
    for (const std::string& fault : request.faults) {
        // Faults named before an unknown one are already on when this fails, so after false the
        // simulator should not be put to use.
        if (!setFault(server, fault, true)) {
            *problem = "unknown fault '" + fault + "' for " + server.kind->name;
            return false;
        }
    }
    Simulator& sim = *server.simulator;
    // The table's minimum of 0 keeps these casts to unsigned types from turning a negative number
    // into a huge one.
    sim.faults().faultAfter = static_cast<uint64_t>(server.numbers["--fault-after"]);
    sim.faults().faultCount = static_cast<uint64_t>(server.numbers["--fault-count"]);
    sim.setConnectionLimit(static_cast<size_t>(server.numbers["--max-connections"]));
    // The option is in seconds, the simulator takes milliseconds: 60 becomes 60000. The largest,
    // 86400, gives 86400000, which still fits a 32-bit int. 0 stays 0 and means never.
    sim.setIdleTimeout(static_cast<int>(server.numbers["--idle-timeout"] * 1000));
    // Runs for options not given as well, handing over their initial values. Options without apply
    // only feed a fault, which picks its figure up in setFault().
    for (const NumberOption& o : server.kind->options) {
        if (o.apply) o.apply(sim.protocol(), server.numbers[o.name]);
    }
    sim.setRecording(false);
    return true;
}

// Returns false and changes nothing when neither the common faults nor this kind's have the name.
// The figure is looked up at each call and passed even when switching off, where the common
// setters ignore it: "split" on gives 3 pieces by default, off gives 0.
bool setFault(Server& server, const std::string& name, bool on) {
    const FaultSwitch* fault = findFault(*server.kind, name);
    if (!fault) return false;
    long figure = fault->figureOption ? server.numbers.at(fault->figureOption) : 0;
    fault->set(server.simulator->faults(), server.simulator->protocol(), on, figure);
    return true;
}

// The figure a fault uses, for the log: " (3500 ms)".
std::string faultDetail(Server& server, const std::string& name) {
    // An unknown fault and one without a figure both give an empty text, so the result can be
    // appended to a log line as it is.
    const FaultSwitch* fault = findFault(*server.kind, name);
    if (!fault || !fault->figureOption) return "";
    char text[64];
    // figureFormat must hold exactly one %ld, matching the long stored in numbers; text beyond 63
    // characters is cut.
    snprintf(text, sizeof text, fault->figureFormat, server.numbers.at(fault->figureOption));
    return text;
}

}  // namespace plcsim
