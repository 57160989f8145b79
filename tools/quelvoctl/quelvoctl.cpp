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
#include "flag_labels.h"
#include "json_text.h"
#include "quelvo_library.h"
#include "result_text.h"
#include "serve.h"
#include "tool_context.h"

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
    {"get-m", "BIT|FIRST..LAST [--json]",
     "read a bit or a range of the status block (M0..M159; Siemens: status bit 0..15)"},
    {"get-d", "REGISTER|FIRST..LAST [--format dec|hex|bin] [--json]",
     "read a D register or a range (fx5u 0..65535, fx 0..30719; not on Siemens)"},
    {"set-d", "REGISTER VALUE", "write VALUE (0..65535) to D register REGISTER (not on Siemens)"},
    {"send", "HEX...", "send a raw frame given as hexadecimal text (blanks allowed)"},
    {"status", "[--labels FILE] [--json]", "read the cell status: the 16 flags, their labels and the bit text"},
    {"watch", "[--interval MS] [--count N] [--reopen] [--labels FILE] [--json]",
     "poll the status and print what changed, until Ctrl-C"},
    {"serve", "[--listen HOST:PORT] [--interval MS] [--labels FILE] [--read-only] [--token TOKEN]",
     "serve the cell's live page over HTTP, until Ctrl-C"},
};

const char* const kUsage =
    "usage: quelvoctl --type fx5u|fx|siemens --address ADDRESS COMMAND [ARGS]\n"
    "       quelvoctl --help [COMMAND]\n"
    "       quelvoctl --version\n"
    "\n"
    "ADDRESS is IPV4:PORT for TCP, 192.168.0.10:502 (host names are not resolved), or\n"
    "a serial port with its baud rate (COM3:9600 on Windows, /dev/ttyUSB0:9600 on\n"
    "Linux; fx only). Options may come before or after the command. --labels FILE\n"
    "names the flags for status, watch and serve, a JSON object {\"status1\": \"door\n"
    "open\", ...}; without it they carry the cell's own names (those of\n"
    "tools/plcsim/cell_labels.json).\n"
    "An exchange ends within 3000 ms of its request; connecting to a TCP address\n"
    "where nothing answers takes as long as the system's own attempt (about 21 s\n"
    "on Windows, about 2 minutes on Linux) before it fails.\n";

const char* const kSiemensText =
    "\nA Siemens cell's program takes no value with a bit: set-m BIT 0 and the mode\n"
    "setters traffic-mode, barcode-mode, weigh-mode and non-closed-mode with off send\n"
    "the same request as with on (the bit is set). quelvoctl sends it and says so on\n"
    "standard error. test-mode off works: it has a command bit of its own.\n";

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
    fputs(kSiemensText, out);
}

bool printCommandHelp(const std::string& name) {
    if (const NamedCommand* c = findNamedCommand(name)) {
        printf("quelvoctl --type T --address A %s\n  %s\n", c->name, c->help);
        return true;
    }
    if (const NamedMode* m = findNamedMode(name)) {
        printf("quelvoctl --type T --address A %s on|off\n  %s\n  on|off: also 1|0\n", m->name, m->help);
        if (m->call != &QuelvoLibrary::quelvoPlc_setTestMode) {
            printf("  Siemens: off sends the same request as on (its program takes no value)\n");
        }
        return true;
    }
    for (const OtherCommand& o : kOthers) {
        if (name != o.name) continue;
        printf("quelvoctl --type T --address A %s\n  %s\n", commandHead(o.name, o.arguments).c_str(), o.help);
        if (name == "watch") {
            printf(
                "  --interval MS  time between two polls (default 500, 10..3600000)\n"
                "  --count N      stop after N polls (default: until Ctrl-C)\n"
                "  --json         one JSON object a line: time, flags, changes\n"
                "  --reopen       when the link is disconnected (PLC_DISCONNECTED), close the\n"
                "                 cell and open it again, 1 s after the loss, then 2, 4 ... up\n"
                "                 to 30 s between attempts, each one told on standard error.\n"
                "                 Without it, watch ends there with exit code 1\n");
        } else if (name == "get-d") {
            printf("  --format dec|hex|bin  how the values are written (default dec)\n");
        } else if (name == "serve") {
            fputs(kServeHelp, stdout);
        }
        return true;
    }
    return false;
}

int usageError(const std::string& message) {
    fprintf(stderr, "quelvoctl: %s; try 'quelvoctl --help'\n", message.c_str());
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

void printTable(FILE* out, const PlcStatus& status, PlcType type, const FlagLabels& labels) {
    fprintf(out, "%-9s %-7s %-6s %s\n", "flag", "source", "value", "label");
    for (int i = 0; i < kFlagCount; ++i) {
        std::string name = "status" + std::to_string(i);
        fprintf(out, "%-9s %-7s %-6d %s\n", name.c_str(), flagSource(type, i).c_str(), flagOf(status, i),
                flagLabel(labels, i).c_str());
    }
    fprintf(out, "bitText   %s\n", status.bitText);
}

std::string labelsJson(const FlagLabels& labels) {
    std::string out;
    for (int i = 0; i < kFlagCount; ++i) {
        out += std::string(i ? "," : "") + "\"status" + std::to_string(i) + "\":" + jsonString(flagLabel(labels, i));
    }
    return "{" + out + "}";
}

// status --json: the status with the flags' labels after the flags.
std::string labelledStatusJson(const PlcStatus& status, const FlagLabels& labels) {
    std::string json = statusJson(status);
    std::string flags = "{\"flags\":" + flagsJson(status);
    return flags + ",\"labels\":" + labelsJson(labels) + json.substr(flags.size());
}

struct WatchOptions {
    long long interval = 500;
    long long count = 0;  // 0: until Ctrl-C
    bool reopen = false;
};

const long long kFirstReopenDelayMs = 1000;
const long long kLongestReopenDelayMs = 30000;

// One line of watch: the first poll, a change, or a failure that differs from the last.
void printWatchLine(const ToolContext& ctx, const PlcStatus* last, const PlcStatus& now) {
    FILE* out = resultOut();
    if (ctx.json) {
        std::string changes;
        for (int i = 0; last && i < kFlagCount; ++i) {
            if (flagOf(*last, i) == flagOf(now, i)) continue;
            changes += std::string(changes.empty() ? "" : ",") + "{\"flag\":\"status" + std::to_string(i) +
                       "\",\"label\":" + jsonString(flagLabel(ctx.labels, i)) +
                       ",\"from\":" + std::to_string(flagOf(*last, i)) + ",\"to\":" + std::to_string(flagOf(now, i)) +
                       "}";
        }
        fprintf(out, "{\"time\":%s,\"epochMs\":%lld,\"flags\":%s,%s\"changes\":[%s]}\n",
                jsonString(clockText()).c_str(), epochMs(), flagsJson(now).c_str(),
                last ? "" : ("\"labels\":" + labelsJson(ctx.labels) + ",").c_str(), changes.c_str());
        return;
    }
    if (!last) {
        fprintf(out, "%s  initial:", clockText().c_str());
        for (int i = 0; i < kFlagCount; ++i) {
            fprintf(out, " status%d (%s)=%d", i, flagLabel(ctx.labels, i).c_str(), flagOf(now, i));
        }
    } else {
        fprintf(out, "%s  changed:", clockText().c_str());
        for (int i = 0; i < kFlagCount; ++i) {
            if (flagOf(*last, i) != flagOf(now, i)) {
                fprintf(out, " status%d (%s) %d->%d", i, flagLabel(ctx.labels, i).c_str(), flagOf(*last, i),
                        flagOf(now, i));
            }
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

// Closes the lost cell and opens it again until that works or Ctrl-C; each
// attempt is told on standard error. The wait doubles from one attempt to the
// next, also across a link that is lost again before a poll succeeded. False
// when stopped first.
struct Reopening {
    long long delayMs = kFirstReopenDelayMs;
    int attempt = 0;
};

bool reopenCell(ToolContext* ctx, Reopening* reopening) {
    if (ctx->cellOpen) {
        ctx->lib->quelvoPlc_close(ctx->handle);
        ctx->cellOpen = false;
    }
    while (!stopRequested) {
        int attempt = ++reopening->attempt;
        long long delay = reopening->delayMs;
        reopening->delayMs = delay * 2 > kLongestReopenDelayMs ? kLongestReopenDelayMs : delay * 2;
        fprintf(stderr, "quelvoctl: watch: the link to %s is disconnected; reopening in %lld s (attempt %d)\n",
                ctx->address.c_str(), delay / 1000, attempt);
        sleepInterruptibly(delay);
        if (stopRequested) break;
        PlcHandle handle = 0;
        PlcResult opened = ctx->lib->quelvoPlc_open(&handle, ctx->type, ctx->address.c_str());
        if (opened == PLC_OK) {
            ctx->handle = handle;
            ctx->cellOpen = true;
            fprintf(stderr, "quelvoctl: watch: reopened %s (attempt %d)\n", ctx->address.c_str(), attempt);
            return true;
        }
        fprintf(stderr, "quelvoctl: watch: reopening %s failed: %s\n", ctx->address.c_str(),
                describeResult(opened).c_str());
    }
    return false;
}

int watch(ToolContext& ctx, const WatchOptions& options) {
    signal(SIGINT, requestStop);
    signal(SIGTERM, requestStop);
    PlcStatus last;
    memset(&last, 0, sizeof last);
    bool haveLast = false;
    PlcResult lastResult = PLC_OK;
    Reopening reopening;
    for (long long poll = 0; !stopRequested && (options.count == 0 || poll < options.count); ++poll) {
        if (poll > 0) sleepInterruptibly(options.interval);
        if (stopRequested) break;
        PlcStatus now;
        memset(&now, 0, sizeof now);
        PlcResult result = ctx.lib->quelvoPlc_getPlcStatus(ctx.handle, &now);
        if (result != PLC_OK) {
            if (result != lastResult) printWatchFailure(ctx, result);
            lastResult = result;
            fflush(resultOut());
            // The library never reconnects a link: polling a lost one again only fails again.
            if (result == PLC_DISCONNECTED) {
                if (!options.reopen) {
                    fprintf(stderr,
                            "quelvoctl: watch: the link to %s is disconnected (PLC_DISCONNECTED); watch ends "
                            "(--reopen would open it again)\n",
                            ctx.address.c_str());
                    return kExitPlcFailure;
                }
                if (!reopenCell(&ctx, &reopening)) break;
            }
        } else {
            lastResult = PLC_OK;
            reopening = Reopening();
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
typedef std::function<int(ToolContext& ctx)> Action;

// The options every command may be given before or after it.
struct GlobalOptions {
    std::string typeText, address, labelsPath, format;
    bool help = false, version = false, json = false;
};

enum RegisterFormat { FORMAT_DEC, FORMAT_HEX, FORMAT_BIN };

std::string registerText(int32_t value, RegisterFormat format) {
    unsigned word = static_cast<unsigned>(value) & 0xFFFFu;
    if (format == FORMAT_DEC) return std::to_string(value);
    char text[24];
    if (format == FORMAT_HEX) {
        snprintf(text, sizeof text, "0x%04X", word);
        return text;
    }
    std::string bits = "0b";
    for (int b = 15; b >= 0; --b) bits += (word >> b) & 1 ? '1' : '0';
    return bits;
}

// A note for a value that the Siemens program never receives.
void noteValueNotSent(const ToolContext& ctx, const std::string& what, int32_t value) {
    if (ctx.type != PLC_TYPE_SIEMENS || value != 0) return;
    fprintf(stderr,
            "quelvoctl: note: a Siemens cell takes no value: %s sends the same request as with on, and the PLC "
            "sets the bit\n",
            what.c_str());
}

bool isOption(const std::string& arg) { return arg.size() > 2 && arg.compare(0, 2, "--") == 0; }

// "get-m 44..45" for "get-m 44 45": what the user most likely meant.
std::string rangeProblem(const std::string& command, const std::vector<std::string>& args, const char* what) {
    if (args.empty()) return command + " needs a " + std::string(what) + " number or a range FIRST..LAST";
    if (args.size() > 1) {
        long long a, b;
        if (args.size() == 2 && parseInteger(args[0], INT32_MIN, INT32_MAX, &a) &&
            parseInteger(args[1], INT32_MIN, INT32_MAX, &b)) {
            return command + " reads one " + what + " or a range: write '" + command + " " + args[0] + ".." + args[1] +
                   "', not '" + command + " " + args[0] + " " + args[1] + "'";
        }
        return command + " takes one " + what + " or a range FIRST..LAST, not " + std::to_string(args.size()) +
               " arguments";
    }
    if (isOption(args[0])) return command + ": unknown option '" + args[0] + "'";
    size_t dots = args[0].find("..");
    long long a, b;
    if (dots != std::string::npos && parseInteger(args[0].substr(0, dots), INT32_MIN, INT32_MAX, &a) &&
        parseInteger(args[0].substr(dots + 2), INT32_MIN, INT32_MAX, &b) && b < a) {
        return command + ": the range " + args[0] + " runs backwards; write " + args[0].substr(dots + 2) + ".." +
               args[0].substr(0, dots);
    }
    return command + ": '" + args[0] + "' is not a " + what + " number nor a range FIRST..LAST";
}

std::string noArgumentsProblem(const std::string& command, const std::vector<std::string>& args) {
    if (isOption(args[0])) return command + ": unknown option '" + args[0] + "'";
    return command + " takes no arguments, not '" + args[0] + "'";
}

bool parseAction(const std::string& command, std::vector<std::string> args, const GlobalOptions& globals, PlcType type,
                 Action* action, std::string* problem) {
    bool takesJson = command == "status" || command == "get-m" || command == "get-d" || command == "watch";
    if (globals.json && !takesJson) {
        *problem = "--json is for status, get-m, get-d and watch";
        return false;
    }
    if (!globals.labelsPath.empty() && command != "status" && command != "watch" && command != "serve") {
        *problem = "--labels is for status, watch and serve";
        return false;
    }
    RegisterFormat format = FORMAT_DEC;
    if (!globals.format.empty()) {
        if (command != "get-d") {
            *problem = "--format is for get-d";
            return false;
        }
        if (globals.format == "hex") {
            format = FORMAT_HEX;
        } else if (globals.format == "bin") {
            format = FORMAT_BIN;
        } else if (globals.format != "dec") {
            *problem = "--format needs dec, hex or bin, not '" + globals.format + "'";
            return false;
        }
    }
    if (const NamedCommand* c = findNamedCommand(command)) {
        if (!args.empty()) {
            *problem = noArgumentsProblem(command, args);
            return false;
        }
        CellCommand QuelvoLibrary::*call = c->call;
        *action = [call](ToolContext& ctx) { return reportResult((ctx.lib->*call)(ctx.handle)); };
        return true;
    }
    if (const NamedMode* m = findNamedMode(command)) {
        int32_t value;
        if (args.size() != 1 || !parseSwitch(args[0], &value)) {
            *problem = command + " needs on or off (1 or 0)";
            return false;
        }
        CellMode QuelvoLibrary::*call = m->call;
        bool ownOffBit = call == &QuelvoLibrary::quelvoPlc_setTestMode;
        std::string what = command + " " + args[0];
        *action = [call, value, ownOffBit, what](ToolContext& ctx) {
            if (!ownOffBit) noteValueNotSent(ctx, what, value);
            return reportResult((ctx.lib->*call)(ctx.handle, value));
        };
        return true;
    }
    long long a, b;
    int32_t value;
    if (command == "set-m") {
        if (args.size() != 2 || !parseInteger(args[0], INT32_MIN, INT32_MAX, &a) || !parseSwitch(args[1], &value)) {
            *problem = "set-m needs BIT and 0 or 1";
            return false;
        }
        *problem = checkSetBit(a);
        if (!problem->empty()) return false;
        std::string what = "set-m " + args[0] + " " + args[1];
        *action = [a, value, what](ToolContext& ctx) {
            noteValueNotSent(ctx, what, value);
            return reportResult(ctx.lib->quelvoPlc_setM(ctx.handle, static_cast<int32_t>(a), value));
        };
        return true;
    }
    if (command == "get-m") {
        if (args.size() != 1 || !parseRange(args[0], &a, &b)) {
            *problem = rangeProblem(command, args, "bit");
            return false;
        }
        *problem = checkReadBit(type, a);
        if (problem->empty()) *problem = checkReadBit(type, b);
        if (!problem->empty()) return false;
        bool range = args[0].find("..") != std::string::npos;
        *action = [a, b, range](ToolContext& ctx) {
            PlcStatus status;
            memset(&status, 0, sizeof status);
            PlcResult result = ctx.lib->quelvoPlc_getPlcStatus(ctx.handle, &status);
            if (result != PLC_OK) return reportResult(result);
            std::string json;
            for (long long n = a; n <= b; ++n) {
                int bit = status.bitText[n] == '1' ? 1 : 0;
                if (ctx.json) {
                    json += std::string(json.empty() ? "" : ",") + "{\"bit\":" + std::to_string(n) +
                            ",\"value\":" + std::to_string(bit) + "}";
                } else {
                    fprintf(resultOut(), "%s%lld = %d\n", ctx.type == PLC_TYPE_SIEMENS ? "bit " : "M", n, bit);
                }
            }
            if (ctx.json) fprintf(resultOut(), range ? "[%s]\n" : "%s\n", json.c_str());
            return kExitOk;
        };
        return true;
    }
    if (command == "get-d") {
        if (args.size() != 1 || !parseRange(args[0], &a, &b)) {
            *problem = rangeProblem(command, args, "register");
            return false;
        }
        *problem = checkRegister(type, a);
        if (problem->empty()) *problem = checkRegister(type, b);
        if (!problem->empty()) return false;
        bool range = args[0].find("..") != std::string::npos;
        *action = [a, b, range, format](ToolContext& ctx) {
            std::string json;
            PlcResult result = PLC_OK;
            // One exchange a register: the library reads one at a time.
            for (long long n = a; n <= b && result == PLC_OK; ++n) {
                int32_t read = 0;
                result = ctx.lib->quelvoPlc_getData(ctx.handle, static_cast<int32_t>(n), &read);
                if (result != PLC_OK) break;
                if (ctx.json) {
                    json += std::string(json.empty() ? "" : ",") + "{\"register\":" + std::to_string(n) +
                            ",\"value\":" + std::to_string(read) + "}";
                } else {
                    fprintf(resultOut(), "D%lld = %s\n", n, registerText(read, format).c_str());
                }
            }
            // What was read before a failure is printed all the same.
            if (ctx.json && !json.empty()) fprintf(resultOut(), range ? "[%s]\n" : "%s\n", json.c_str());
            return reportResult(result);
        };
        return true;
    }
    if (command == "set-d") {
        if (args.size() != 2 || !parseInteger(args[0], INT32_MIN, INT32_MAX, &a) ||
            !parseInteger(args[1], INT32_MIN, INT32_MAX, &b)) {
            *problem = "set-d needs REGISTER VALUE";
            return false;
        }
        *problem = checkRegister(type, a);
        if (problem->empty()) *problem = checkRegisterValue(b);
        if (!problem->empty()) return false;
        *action = [a, b](ToolContext& ctx) {
            return reportResult(
                ctx.lib->quelvoPlc_setData(ctx.handle, static_cast<int32_t>(a), static_cast<int32_t>(b)));
        };
        return true;
    }
    if (command == "send") {
        std::string text;
        for (const std::string& part : args) text += (text.empty() ? "" : " ") + part;
        *problem = checkHexText(text);
        if (!problem->empty()) {
            *problem = "send: " + *problem;
            return false;
        }
        *action = [text](ToolContext& ctx) {
            return reportResult(ctx.lib->quelvoPlc_sendCommand(ctx.handle, text.c_str()));
        };
        return true;
    }
    if (command == "status") {
        if (!args.empty()) {
            *problem = noArgumentsProblem(command, args);
            return false;
        }
        *action = [](ToolContext& ctx) {
            PlcStatus status;
            memset(&status, 0, sizeof status);
            PlcResult result = ctx.lib->quelvoPlc_getPlcStatus(ctx.handle, &status);
            if (result != PLC_OK) return reportResult(result);
            if (ctx.json) {
                fprintf(resultOut(), "%s\n", labelledStatusJson(status, ctx.labels).c_str());
            } else {
                printTable(resultOut(), status, ctx.type, ctx.labels);
            }
            return kExitOk;
        };
        return true;
    }
    if (command == "watch") {
        WatchOptions options;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            bool hasValue = i + 1 < args.size();
            if (arg == "--interval") {
                if (!hasValue || !parseInteger(args[i + 1], 10, 3600000, &options.interval)) {
                    *problem = "watch: --interval needs 10..3600000 ms" +
                               (hasValue ? ", not '" + args[i + 1] + "'" : std::string());
                    return false;
                }
                ++i;
            } else if (arg == "--count") {
                if (!hasValue || !parseInteger(args[i + 1], 1, 1000000000, &options.count)) {
                    *problem = "watch: --count needs 1..1000000000 polls" +
                               (hasValue ? ", not '" + args[i + 1] + "'" : std::string());
                    return false;
                }
                ++i;
            } else if (arg == "--reopen") {
                options.reopen = true;
            } else {
                *problem = isOption(arg) ? "watch: unknown option '" + arg + "'"
                                         : "watch takes options only, not '" + arg + "'";
                return false;
            }
        }
        *action = [options](ToolContext& ctx) { return watch(ctx, options); };
        return true;
    }
    if (command == "serve") {
        ServeOptions options;
        if (!globals.labelsPath.empty()) {
            args.push_back("--labels");
            args.push_back(globals.labelsPath);
        }
        if (!parseServeOptions(args, &options, problem)) return false;
        *action = [options](ToolContext& ctx) { return serve(ctx, options); };
        return true;
    }
    *problem = "unknown command '" + command + "'";
    return false;
}

// The options that take a value, wherever they stand.
std::string* globalValue(GlobalOptions* globals, const std::string& arg) {
    if (arg == "--type") return &globals->typeText;
    if (arg == "--address") return &globals->address;
    if (arg == "--labels") return &globals->labelsPath;
    if (arg == "--format") return &globals->format;
    return nullptr;
}

}  // namespace

int reportResult(PlcResult result) {
    if (result == PLC_OK) return kExitOk;
    fprintf(stderr, "%s\n", describeResult(result).c_str());
    return kExitPlcFailure;
}

int main(int argc, char** argv) {
    GlobalOptions globals;
    std::string command;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            globals.help = true;
        } else if (arg == "--version") {
            globals.version = true;
        } else if (arg == "--json") {
            globals.json = true;
        } else if (std::string* value = globalValue(&globals, arg)) {
            if (i + 1 >= argc) return usageError(arg + " needs a value");
            *value = argv[++i];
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
        return usageError("unknown command '" + command + "'");
    }
    if (command.empty()) return usageError("no command given");
    PlcType type;
    if (!parseCellType(globals.typeText, &type)) {
        return usageError(globals.typeText.empty() ? "--type is missing (fx5u, fx or siemens)"
                                                   : "unknown type '" + globals.typeText + "' (fx5u, fx or siemens)");
    }
    if (globals.address.empty()) return usageError("--address is missing");
    std::string problem = checkAddress(type, globals.address);
    if (!problem.empty()) return usageError(problem);
    Action action;
    if (!parseAction(command, args, globals, type, &action, &problem)) return usageError(problem);
    FlagLabels labels = defaultFlagLabels();
    if (!globals.labelsPath.empty() && !readFlagLabels(globals.labelsPath, &labels, &problem)) {
        return usageError(problem);
    }

    std::string loadProblem;
    const QuelvoLibrary* lib = loadQuelvo(&loadProblem);
    if (!lib) {
        fprintf(stderr, "quelvoctl: %s\n", loadProblem.c_str());
        return kExitPlcFailure;
    }
    ToolContext ctx = {lib, 0, type, globals.address, globals.json};
    ctx.labels = labels;
    PlcResult opened = lib->quelvoPlc_open(&ctx.handle, type, globals.address.c_str());
    int exitCode;
    if (opened != PLC_OK) {
        fprintf(stderr, "open %s: ", globals.address.c_str());
        exitCode = reportResult(opened);
    } else {
        exitCode = action(ctx);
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
