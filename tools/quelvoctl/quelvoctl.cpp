// quelvoctl: drive a conveyor cell from the command line through the
// library's exported functions.
#include <stdio.h>

#include <string>
#include <vector>

#include "cell_command_rows.h"
#include "cell_kinds.h"
#include "cell_vocabulary.h"
#include "commands.h"
#include "flag_labels.h"
#include "host_address.h"
#include "quelvo_library.h"
#include "result_text.h"
#include "tool_context.h"

namespace {

const char* const kUsage =
    "       quelvoctl -t TYPE -a ADDRESS COMMAND [ARGS]\n"
    "       quelvoctl --help [COMMAND]\n"
    "       quelvoctl --version\n"
    "\n";

const char* const kTimeText =
    "An exchange ends within 3000 ms of its request; connecting to a TCP address\n"
    "where nothing answers takes as long as the system's own attempt (about 21 s\n"
    "on Windows, about 2 minutes on Linux) before it fails.\n";

// A filter for cellKindNames, so that the help lists just the kinds that accept a serial port.
bool opensSerial(const CellKind& kind) { return kind.opensSerial; }

const char* const kOutputText =
    "\nStandard output carries the command's result only: nothing for a command that\n"
    "succeeds, the value for get-m and get-d, the table for status, the changes for\n"
    "watch. With --json, status prints {\"flags\":{\"status0\":0,...},\"labels\":{\"status0\":\n"
    "\"cell ready\",...},\"bitText\":\"...\"}, get-m {\"bit\":N,\"value\":0|1}, get-d\n"
    "{\"register\":N,\"value\":V} (a range: an array of them), and watch one object a\n"
    "line: {\"time\":\"HH:MM:SS.mmm\",\"epochMs\":T,\"flags\":{...},\"changes\":[{\"flag\":\n"
    "\"status3\",\"label\":\"test mode\",\"from\":0,\"to\":1}]} (its first line has no\n"
    "changes and carries the \"labels\"; a failed poll prints {\"time\":...,\"epochMs\":T,\n"
    "\"error\":{\"code\":5,\"name\":...,\"meaning\":...}}). --format dec|hex|bin writes\n"
    "get-d's values as 4242, 0x1092 or 0b0001000010010010 (text only; JSON has numbers).\n"
    "The library's trace of a failed exchange goes to standard error.\n"
    "\nA failure prints the result code's name, number and meaning on standard error\n"
    "and exits with 1; a bad argument prints one line saying what is wrong and exits\n"
    "with 2, before anything is connected.\n";

// The blank is added only when there are arguments, so a bare command has no trailing space.
std::string commandHead(const std::string& name, const std::string& arguments) {
    return name + (arguments.empty() ? "" : " ") + arguments;
}

void printUsage(FILE* out) {
    fprintf(out, "usage: quelvoctl --type %s --address ADDRESS COMMAND [ARGS]\n", cellKindNames("|", "|").c_str());
    fputs(kUsage, out);
    fputs(wrappedText(
              "ADDRESS is IPV4:PORT or NAME:PORT for TCP, 192.168.0.10:502 or localhost:5020 (quelvoctl "
              "resolves a name to its IPv4 address, and --verbose says which it used), or a serial port "
              "with its baud rate (COM3:9600 on Windows, /dev/ttyUSB0:9600 on Linux; " +
              cellKindNames(", ", " or ", opensSerial) +
              " only). Options may come before or after the command, and an option's value may follow "
              "it or an '=' (--type=fx5u); -t is --type, -a is --address. --labels FILE names the flags for "
              "status, wait, watch and serve, a JSON object {\"status1\": \"door open\", ...}; without it they carry "
              "the cell's own names (those of tools/plcsim/cell_labels.json).")
              .c_str(),
          out);
    fputs(kTimeText, out);
    fputs("\ncommands:\n", out);
    for (const Command& c : commandTable()) {
        std::string head = commandHead(c.name, c.arguments);
        if (head.size() > 32) {
            fprintf(out, "  %s\n  %-32s %s\n", head.c_str(), "", c.help.c_str());
        } else {
            fprintf(out, "  %-32s %s\n", head.c_str(), c.help.c_str());
        }
    }
    fputs(kOutputText, out);
    fputs(valuelessKindsText().c_str(), out);
}

// False for a name not in the table, with nothing printed; main then reports it as a usage error.
bool printCommandHelp(const std::string& name) {
    const Command* c = findCommand(name);
    if (!c) return false;
    printf("quelvoctl --type T --address A %s\n  %s\n%s", commandHead(c->name, c->arguments).c_str(), c->help.c_str(),
           c->details.c_str());
    return true;
}

// Hands back the exit code so that main can print and leave in one return statement.
int usageError(const std::string& message) {
    fprintf(stderr, "quelvoctl: %s; try 'quelvoctl --help'\n", message.c_str());
    return kExitUsage;
}

// The options that take a value, wherever they stand.
std::string* globalValue(GlobalOptions* globals, const std::string& arg) {
    if (arg == "--type" || arg == "-t") return &globals->typeText;
    if (arg == "--address" || arg == "-a") return &globals->address;
    if (arg == "--labels") return &globals->labelsPath;
    if (arg == "--format") return &globals->format;
    return nullptr;
}

// The options that stand alone, wherever they are given.
bool isSwitchOption(const std::string& name) {
    for (const char* option : {"--help", "--version", "--json", "--verbose", "--reopen", "--read-only"}) {
        if (name == option) return true;
    }
    return false;
}

// The command line with "--name=value" as "--name value" and "-tVALUE" as
// "-t VALUE", as GNU programs take them. False with what is wrong.
bool splitOptionValues(int argc, char** argv, std::vector<std::string>* args, std::string* problem) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        size_t equals = arg.find('=');
        if (isOption(arg) && equals != std::string::npos) {
            std::string name = arg.substr(0, equals);
            if (isSwitchOption(name)) {
                *problem = name + " takes no value";
                return false;
            }
            if (equals + 1 == arg.size()) {
                *problem = name + " needs a value";
                return false;
            }
            args->push_back(name);
            args->push_back(arg.substr(equals + 1));
        } else if (arg.size() > 2 && (arg.compare(0, 2, "-t") == 0 || arg.compare(0, 2, "-a") == 0)) {
            args->push_back(arg.substr(0, 2));
            args->push_back(arg.substr(2));
        } else {
            args->push_back(arg);
        }
    }
    return true;
}

std::string unknownCommand(const std::string& name) {
    std::string closest = closestCommand(name);
    return "unknown command '" + name + "'" + (closest.empty() ? "" : " (did you mean '" + closest + "'?)");
}

// The library, or null once the reason is told.
const QuelvoLibrary* loadOrTell() {
    std::string loadProblem;
    const QuelvoLibrary* lib = loadQuelvo(&loadProblem);
    if (!lib) fprintf(stderr, "quelvoctl: %s\n", loadProblem.c_str());
    return lib;
}

int runAlone(const AloneRun& run) {
    const QuelvoLibrary* lib = loadOrTell();
    if (!lib) return kExitPlcFailure;
    int exitCode = run(lib);
    fflush(resultOut());
    unloadQuelvo();
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    GlobalOptions globals;
    std::string command;
    std::vector<std::string> words, args;
    std::string problem;
    if (!splitOptionValues(argc, argv, &words, &problem)) return usageError(problem);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& arg = words[i];
        if (arg == "--help" || arg == "-h") {
            globals.help = true;
        } else if (arg == "--version") {
            globals.version = true;
        } else if (arg == "--json") {
            globals.json = true;
        } else if (arg == "--verbose") {
            globals.verbose = true;
        } else if (std::string* value = globalValue(&globals, arg)) {
            if (i + 1 >= words.size()) return usageError(arg + " needs a value");
            *value = words[++i];
        } else if (command.empty() && isOption(arg)) {
            return usageError("unknown option '" + arg + "'");
        } else if (command.empty()) {
            command = arg;
        } else {
            args.push_back(arg);
        }
    }
    if (globals.version) {
        printf("quelvoctl %s\n", QUELVOCTL_VERSION);
        return kExitOk;
    }
    if (globals.help) {
        if (command.empty()) {
            printUsage(stdout);
            return kExitOk;
        }
        if (printCommandHelp(command)) return kExitOk;
        return usageError(unknownCommand(command));
    }
    if (command.empty()) return usageError("no command given");
    const Command* row = findCommand(command);
    if (!row) return usageError(unknownCommand(command));
    AloneRun alone;
    if (row->alone && row->alone(args, globals, &alone, &problem)) {
        if (!alone) return usageError(problem);
        return runAlone(alone);
    }
    const CellKind* kind = findCellKind(globals.typeText);
    if (!kind) {
        std::string kinds = " (" + cellKindNames(", ", " or ") + ")";
        return usageError(globals.typeText.empty() ? "--type is missing" + kinds
                                                   : "unknown type '" + globals.typeText + "'" + kinds);
    }
    if (globals.address.empty()) return usageError("--address is missing");
    problem = checkAddress(*kind, globals.address);
    if (!problem.empty()) return usageError(problem);
    Invocation invocation;
    if (!parseCommand(*row, CommandCall{*kind, args, globals}, &invocation, &problem)) return usageError(problem);
    FlagLabels labels = defaultFlagLabels();
    if (!globals.labelsPath.empty() && !readFlagLabels(globals.labelsPath, &labels, &problem)) {
        return usageError(problem);
    }

    std::string address;
    if (!libraryAddress(*kind, globals.address, &address, &problem)) {
        fprintf(stderr, "quelvoctl: %s\n", problem.c_str());
        return kExitPlcFailure;
    }
    if (globals.verbose) {
        if (address != globals.address) {
            fprintf(stderr, "quelvoctl: %s resolved: opening %s\n", globals.address.c_str(), address.c_str());
        } else {
            fprintf(stderr, "quelvoctl: opening %s\n", address.c_str());
        }
    }
    const QuelvoLibrary* lib = loadOrTell();
    if (!lib) return kExitPlcFailure;
    ToolContext ctx = {lib, 0, kind, address, globals.json};
    ctx.labels = labels;
    PlcResult opened = lib->quelvoPlc_open(&ctx.handle, kind->type, address.c_str());
    int exitCode;
    if (opened != PLC_OK) {
        fprintf(stderr, "open %s: ", address.c_str());
        exitCode = reportResult(opened);
    } else {
        exitCode = invocation.run(ctx);
        PlcResult closed = ctx.cellOpen ? lib->quelvoPlc_close(ctx.handle) : PLC_OK;
        if (closed != PLC_OK && exitCode == kExitOk) {
            fprintf(stderr, "close: ");
            exitCode = reportResult(closed);
        }
    }
    fflush(resultOut());
    unloadQuelvo();
    return exitCode;
}
