// quelvoctl: drive a conveyor cell from the command line through the
// library's exported functions.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cell_vocabulary.h"
#include "clock_text.h"
#include "json_text.h"
#include "quelvo_library.h"
#include "result_text.h"
#include "tool_context.h"
#ifdef QUELVOCTL_WITH_SERVE
#include "serve.h"
#endif

namespace {

volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

struct OtherCommand {
    const char* name;
    const char* arguments;
    const char* help;
};

const OtherCommand kOthers[] = {
    {"set-m", "BIT 0|1", "write M bit BIT (0..255)"},
    {"get-m", "BIT [--json]", "read bit BIT of the status block (M0..M159; Siemens: status bit 0..15)"},
    {"get-d", "REGISTER [--json]", "read D register REGISTER (fx5u 0..65535, fx 0..30719; not on Siemens)"},
    {"set-d", "REGISTER VALUE", "write VALUE (0..65535) to D register REGISTER (not on Siemens)"},
    {"send", "HEX...", "send a raw frame given as hexadecimal text (blanks allowed)"},
    {"status", "[--json]", "read the cell status: the 16 flags and the bit text"},
    {"watch", "[--interval MS] [--count N] [--json]", "poll the status and print what changed, until Ctrl-C"},
    {"serve", "[--listen HOST:PORT] [--interval MS] [--labels FILE] [--read-only] [--token TOKEN]",
     "serve the cell's live page over HTTP, until Ctrl-C"},
};

const char* const kUsage =
    "usage: quelvoctl --type fx5u|fx|siemens --address ADDRESS COMMAND [ARGS]\n"
    "       quelvoctl --help [COMMAND]\n"
    "\n"
    "ADDRESS is 192.168.0.10:502 for TCP, or a serial port with its baud rate\n"
    "(COM3:9600 on Windows, /dev/ttyUSB0:9600 on Linux; fx only).\n"
    "An exchange ends within 3000 ms of its request; connecting to a TCP address\n"
    "where nothing answers takes as long as the system's own attempt (about 21 s\n"
    "on Windows, about 2 minutes on Linux) before it fails.\n";

const char* const kOutputText =
    "\nStandard output carries the command's result only: nothing for a command that\n"
    "succeeds, the value for get-m and get-d, the table for status, the changes for\n"
    "watch. With --json, status prints {\"flags\":{\"status0\":0,...},\"bitText\":\"...\"},\n"
    "get-m {\"bit\":N,\"value\":0|1}, get-d {\"register\":N,\"value\":V}, and watch one\n"
    "object a line: {\"time\":\"HH:MM:SS.mmm\",\"epochMs\":T,\"flags\":{...},\"changes\":\n"
    "[{\"flag\":\"status3\",\"from\":0,\"to\":1}]} (its first line has no changes; a failed\n"
    "poll prints {\"time\":...,\"epochMs\":T,\"error\":{\"code\":5,\"name\":...,\"meaning\":...}}).\n"
    "The library's trace of a failed exchange goes to standard error.\n"
    "\nA failure prints the result code's name, number and meaning on standard error\n"
    "and exits with 1; bad arguments print this text and exit with 2, before anything\n"
    "is connected.\n";

std::string commandHead(const std::string& name, const std::string& arguments) {
    return name + (arguments.empty() ? "" : " ") + arguments;
}

void printUsage(FILE* out) {
    fputs(kUsage, out);
    fputs("\ncommands:\n", out);
    for (const NamedCommand& c : kNamedCommands) fprintf(out, "  %-32s %s\n", c.name, c.help);
    for (const NamedMode& m : kNamedModes) {
        fprintf(out, "  %-32s %s\n", commandHead(m.name, "on|off").c_str(), m.help);
    }
    for (const OtherCommand& o : kOthers) {
        std::string head = commandHead(o.name, o.arguments);
        if (head.size() > 32) {
            fprintf(out, "  %s\n  %-32s %s\n", head.c_str(), "", o.help);
        } else {
            fprintf(out, "  %-32s %s\n", head.c_str(), o.help);
        }
    }
    fputs(kOutputText, out);
}

bool printCommandHelp(const std::string& name) {
    if (const NamedCommand* c = findNamedCommand(name)) {
        printf("quelvoctl --type T --address A %s\n  %s\n", c->name, c->help);
        return true;
    }
    if (const NamedMode* m = findNamedMode(name)) {
        printf("quelvoctl --type T --address A %s on|off\n  %s\n  on|off: also 1|0\n", m->name, m->help);
        return true;
    }
    for (const OtherCommand& o : kOthers) {
        if (name != o.name) continue;
        printf("quelvoctl --type T --address A %s\n  %s\n", commandHead(o.name, o.arguments).c_str(), o.help);
        if (name == "watch") {
            printf(
                "  --interval MS  time between two polls (default 500)\n"
                "  --count N      stop after N polls (default: until Ctrl-C)\n"
                "  --json         one JSON object a line: time, flags, changes\n");
        } else if (name == "serve") {
#ifdef QUELVOCTL_WITH_SERVE
            fputs(kServeHelp, stdout);
#else
            printf("  (not built into this quelvoctl: serve needs cpp-httplib, which this platform lacks)\n");
#endif
        }
        return true;
    }
    return false;
}

int usageError(const std::string& message) {
    fprintf(stderr, "quelvoctl: %s\n\n", message.c_str());
    printUsage(stderr);
    return kExitUsage;
}

void sleepInterruptibly(long long ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopRequested && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

long long epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void printTable(FILE* out, const PlcStatus& status, PlcType type) {
    fprintf(out, "%-9s %-7s %s\n", "flag", "source", "value");
    for (int i = 0; i < kFlagCount; ++i) {
        std::string name = "status" + std::to_string(i);
        fprintf(out, "%-9s %-7s %d\n", name.c_str(), flagSource(type, i).c_str(), flagOf(status, i));
    }
    fprintf(out, "bitText   %s\n", status.bitText);
}

struct WatchOptions {
    long long interval = 500;
    long long count = 0;  // 0: until Ctrl-C
};

// One line of watch: the first poll, a change, or a failure that differs from the last.
void printWatchLine(const ToolContext& ctx, const PlcStatus* last, const PlcStatus& now) {
    FILE* out = resultOut();
    if (ctx.json) {
        std::string changes;
        for (int i = 0; last && i < kFlagCount; ++i) {
            if (flagOf(*last, i) == flagOf(now, i)) continue;
            changes += std::string(changes.empty() ? "" : ",") + "{\"flag\":\"status" + std::to_string(i) +
                       "\",\"from\":" + std::to_string(flagOf(*last, i)) + ",\"to\":" + std::to_string(flagOf(now, i)) +
                       "}";
        }
        fprintf(out, "{\"time\":%s,\"epochMs\":%lld,\"flags\":%s,\"changes\":[%s]}\n", jsonString(clockText()).c_str(),
                epochMs(), flagsJson(now).c_str(), changes.c_str());
        return;
    }
    if (!last) {
        fprintf(out, "%s  initial:", clockText().c_str());
        for (int i = 0; i < kFlagCount; ++i) fprintf(out, " status%d=%d", i, flagOf(now, i));
    } else {
        fprintf(out, "%s  changed:", clockText().c_str());
        for (int i = 0; i < kFlagCount; ++i) {
            if (flagOf(*last, i) != flagOf(now, i))
                fprintf(out, " status%d %d->%d", i, flagOf(*last, i), flagOf(now, i));
        }
    }
    fprintf(out, "\n");
}

void printWatchFailure(const ToolContext& ctx, PlcResult result) {
    if (ctx.json) {
        fprintf(resultOut(), "{\"time\":%s,\"epochMs\":%lld,\"error\":%s}\n", jsonString(clockText()).c_str(),
                epochMs(), resultJson(result).c_str());
    } else {
        fprintf(resultOut(), "%s  %s\n", clockText().c_str(), describeResult(result).c_str());
    }
}

int watch(const ToolContext& ctx, const WatchOptions& options) {
    signal(SIGINT, requestStop);
    signal(SIGTERM, requestStop);
    PlcStatus last;
    memset(&last, 0, sizeof last);
    bool haveLast = false;
    PlcResult lastResult = PLC_OK;
    for (long long poll = 0; !stopRequested && (options.count == 0 || poll < options.count); ++poll) {
        if (poll > 0) sleepInterruptibly(options.interval);
        if (stopRequested) break;
        PlcStatus now;
        memset(&now, 0, sizeof now);
        PlcResult result = ctx.lib->quelvoPlc_getPlcStatus(ctx.handle, &now);
        if (result != PLC_OK) {
            if (result != lastResult) printWatchFailure(ctx, result);
            lastResult = result;
        } else {
            lastResult = PLC_OK;
            if (!haveLast || !ctx.lib->quelvoPlc_comparePlcStatus(&last, &now)) {
                printWatchLine(ctx, haveLast ? &last : nullptr, now);
            }
            last = now;
            haveLast = true;
        }
        fflush(resultOut());
    }
    return lastResult == PLC_OK ? kExitOk : reportResult(lastResult);
}

// What a command will do once the cell is open; its arguments are checked
// before anything is connected.
typedef std::function<int(const ToolContext& ctx)> Action;

bool takeFlag(std::vector<std::string>* args, const char* flag) {
    for (size_t i = 0; i < args->size(); ++i) {
        if ((*args)[i] == flag) {
            args->erase(args->begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

bool parseIndex(const std::string& text, long long* value) { return parseInteger(text, INT32_MIN, INT32_MAX, value); }

bool parseAction(const std::string& command, std::vector<std::string> args, PlcType type, Action* action, bool* json,
                 std::string* problem) {
    bool wantsJson = takeFlag(&args, "--json") || *json;
    bool takesJson = command == "status" || command == "get-m" || command == "get-d" || command == "watch";
    if (wantsJson && !takesJson) {
        *problem = "--json is for status, get-m, get-d and watch";
        return false;
    }
    *json = wantsJson;
    if (const NamedCommand* c = findNamedCommand(command)) {
        if (!args.empty()) {
            *problem = command + " takes no arguments";
            return false;
        }
        CellCommand QuelvoLibrary::*call = c->call;
        *action = [call](const ToolContext& ctx) { return reportResult((ctx.lib->*call)(ctx.handle)); };
        return true;
    }
    if (const NamedMode* m = findNamedMode(command)) {
        int32_t value;
        if (args.size() != 1 || !parseSwitch(args[0], &value)) {
            *problem = command + " needs on or off (1 or 0)";
            return false;
        }
        CellMode QuelvoLibrary::*call = m->call;
        *action = [call, value](const ToolContext& ctx) { return reportResult((ctx.lib->*call)(ctx.handle, value)); };
        return true;
    }
    long long a, b;
    int32_t value;
    if (command == "set-m") {
        if (args.size() != 2 || !parseIndex(args[0], &a) || !parseSwitch(args[1], &value)) {
            *problem = "set-m needs BIT and 0 or 1";
            return false;
        }
        *problem = checkSetBit(a);
        if (!problem->empty()) return false;
        *action = [a, value](const ToolContext& ctx) {
            return reportResult(ctx.lib->quelvoPlc_setM(ctx.handle, static_cast<int32_t>(a), value));
        };
        return true;
    }
    if (command == "get-m") {
        if (args.size() != 1 || !parseIndex(args[0], &a)) {
            *problem = "get-m needs BIT";
            return false;
        }
        *problem = checkReadBit(type, a);
        if (!problem->empty()) return false;
        *action = [a](const ToolContext& ctx) {
            PlcStatus status;
            memset(&status, 0, sizeof status);
            PlcResult result = ctx.lib->quelvoPlc_getPlcStatus(ctx.handle, &status);
            if (result != PLC_OK) return reportResult(result);
            int bit = status.bitText[a] == '1' ? 1 : 0;
            if (ctx.json) {
                fprintf(resultOut(), "{\"bit\":%lld,\"value\":%d}\n", a, bit);
            } else {
                fprintf(resultOut(), "%s%lld = %d\n", ctx.type == PLC_TYPE_SIEMENS ? "bit " : "M", a, bit);
            }
            return kExitOk;
        };
        return true;
    }
    if (command == "get-d") {
        if (args.size() != 1 || !parseIndex(args[0], &a)) {
            *problem = "get-d needs REGISTER";
            return false;
        }
        *problem = checkRegister(type, a);
        if (!problem->empty()) return false;
        *action = [a](const ToolContext& ctx) {
            int32_t read = 0;
            PlcResult result = ctx.lib->quelvoPlc_getData(ctx.handle, static_cast<int32_t>(a), &read);
            if (result != PLC_OK) return reportResult(result);
            if (ctx.json) {
                fprintf(resultOut(), "{\"register\":%lld,\"value\":%d}\n", a, read);
            } else {
                fprintf(resultOut(), "D%lld = %d\n", a, read);
            }
            return kExitOk;
        };
        return true;
    }
    if (command == "set-d") {
        if (args.size() != 2 || !parseIndex(args[0], &a) || !parseIndex(args[1], &b)) {
            *problem = "set-d needs REGISTER VALUE";
            return false;
        }
        *problem = checkRegister(type, a);
        if (problem->empty()) *problem = checkRegisterValue(b);
        if (!problem->empty()) return false;
        *action = [a, b](const ToolContext& ctx) {
            return reportResult(
                ctx.lib->quelvoPlc_setData(ctx.handle, static_cast<int32_t>(a), static_cast<int32_t>(b)));
        };
        return true;
    }
    if (command == "send") {
        if (args.empty()) {
            *problem = "send needs hexadecimal text";
            return false;
        }
        std::string text;
        for (const std::string& part : args) text += (text.empty() ? "" : " ") + part;
        *action = [text](const ToolContext& ctx) {
            return reportResult(ctx.lib->quelvoPlc_sendCommand(ctx.handle, text.c_str()));
        };
        return true;
    }
    if (command == "status") {
        if (!args.empty()) {
            *problem = "status takes no arguments";
            return false;
        }
        *action = [](const ToolContext& ctx) {
            PlcStatus status;
            memset(&status, 0, sizeof status);
            PlcResult result = ctx.lib->quelvoPlc_getPlcStatus(ctx.handle, &status);
            if (result != PLC_OK) return reportResult(result);
            if (ctx.json) {
                fprintf(resultOut(), "%s\n", statusJson(status).c_str());
            } else {
                printTable(resultOut(), status, ctx.type);
            }
            return kExitOk;
        };
        return true;
    }
    if (command == "watch") {
        WatchOptions options;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--interval" && i + 1 < args.size() &&
                parseInteger(args[i + 1], 10, 3600000, &options.interval)) {
                ++i;
            } else if (args[i] == "--count" && i + 1 < args.size() &&
                       parseInteger(args[i + 1], 1, 1000000000, &options.count)) {
                ++i;
            } else {
                *problem = "watch: bad argument '" + args[i] + "'";
                return false;
            }
        }
        *action = [options](const ToolContext& ctx) { return watch(ctx, options); };
        return true;
    }
    if (command == "serve") {
#ifdef QUELVOCTL_WITH_SERVE
        ServeOptions options;
        if (!parseServeOptions(args, &options, problem)) return false;
        *action = [options](const ToolContext& ctx) { return serve(ctx, options); };
        return true;
#else
        *problem = "serve is not built into this quelvoctl (it needs cpp-httplib, which this platform lacks)";
        return false;
#endif
    }
    *problem = "unknown command '" + command + "'";
    return false;
}

}  // namespace

int reportResult(PlcResult result) {
    if (result == PLC_OK) return kExitOk;
    fprintf(stderr, "%s\n", describeResult(result).c_str());
    return kExitPlcFailure;
}

int main(int argc, char** argv) {
    std::string typeText, address, command;
    std::vector<std::string> args;
    bool help = false;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (command.empty() && (arg == "--help" || arg == "-h")) {
            help = true;
        } else if (command.empty() && arg == "--type" && i + 1 < argc) {
            typeText = argv[++i];
        } else if (command.empty() && arg == "--address" && i + 1 < argc) {
            address = argv[++i];
        } else if (command.empty() && arg == "--json") {
            json = true;
        } else if (command.empty() && arg.rfind("--", 0) == 0) {
            return usageError("unknown option '" + arg + "'");
        } else if (command.empty()) {
            command = arg;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else {
            args.push_back(arg);
        }
    }
    if (help) {
        if (command.empty()) {
            printUsage(stdout);
            return kExitOk;
        }
        if (printCommandHelp(command)) return kExitOk;
        return usageError("unknown command '" + command + "'");
    }
    if (command.empty()) return usageError("no command given");
    PlcType type;
    if (!parseCellType(typeText, &type)) {
        return usageError(typeText.empty() ? "--type is missing" : "unknown type '" + typeText + "'");
    }
    if (address.empty()) return usageError("--address is missing");
    Action action;
    std::string problem;
    if (!parseAction(command, args, type, &action, &json, &problem)) return usageError(problem);

    std::string loadProblem;
    const QuelvoLibrary* lib = loadQuelvo(&loadProblem);
    if (!lib) {
        fprintf(stderr, "quelvoctl: %s\n", loadProblem.c_str());
        return kExitPlcFailure;
    }
    ToolContext ctx = {lib, 0, type, address, json};
    PlcResult opened = lib->quelvoPlc_open(&ctx.handle, type, address.c_str());
    int exitCode;
    if (opened != PLC_OK) {
        fprintf(stderr, "open %s: ", address.c_str());
        exitCode = reportResult(opened);
    } else {
        exitCode = action(ctx);
        PlcResult closed = lib->quelvoPlc_close(ctx.handle);
        if (closed != PLC_OK && exitCode == kExitOk) {
            fprintf(stderr, "close: ");
            exitCode = reportResult(closed);
        }
    }
    fflush(resultOut());
    unloadQuelvo();
    return exitCode;
}
