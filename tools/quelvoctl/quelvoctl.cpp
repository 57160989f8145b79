// quelvoctl: drive a conveyor cell from the command line through the
// library's exported functions.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clock_text.h"
#include "quelvo.h"
#include "result_text.h"

namespace {

const int kExitOk = 0;
const int kExitPlcFailure = 1;
const int kExitUsage = 2;

volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

typedef PlcResult(QUELVO_CALL* CellCommand)(PlcHandle);
typedef PlcResult(QUELVO_CALL* CellMode)(PlcHandle, int32_t);

struct NamedCommand {
    const char* name;
    CellCommand call;
    const char* help;
};

const NamedCommand kCommands[] = {
    {"initialize", quelvoPlc_initialize, "initialise the cell (M6)"},
    {"open-door", quelvoPlc_openDoor, "open the door (M15)"},
    {"close-door", quelvoPlc_closeDoor, "close the door (M16)"},
    {"read-tags-success", quelvoPlc_readTagsSuccess, "report a successful tag reading (M91)"},
    {"read-tags-failed", quelvoPlc_readTagsFailed, "report a failed tag reading (M93)"},
    {"scan-barcode-success", quelvoPlc_scanBarcodeSuccess, "report a successful barcode scan (M4)"},
    {"scan-barcode-failed", quelvoPlc_scanBarcodeFailed, "report a failed barcode scan (M5)"},
    {"weighing-completed", quelvoPlc_weighingCompleted, "report the weighing as completed (M10)"},
    {"a-forward", quelvoPlc_a_forward, "run section A forward (M22)"},
    {"a-stop", quelvoPlc_a_stop, "stop section A (M23)"},
    {"a-back-off", quelvoPlc_a_backOff, "back section A off (M24)"},
    {"b-forward", quelvoPlc_b_forward, "run section B forward (M20)"},
    {"b-stop", quelvoPlc_b_stop, "stop section B (M17)"},
    {"b-back-off", quelvoPlc_b_backOff, "back section B off (M21)"},
    {"b-rollback", quelvoPlc_b_rollback, "roll section B back (M2)"},
    {"c-forward", quelvoPlc_c_forward, "run section C forward (M25)"},
    {"c-stop", quelvoPlc_c_stop, "stop section C (M26)"},
    {"c-back-off", quelvoPlc_c_backOff, "back section C off (M27)"},
};

struct NamedMode {
    const char* name;
    CellMode call;
    const char* help;
};

const NamedMode kModes[] = {
    {"test-mode", quelvoPlc_setTestMode, "switch test mode on or off (M9; Siemens: command bits 9 and 8)"},
    {"traffic-mode", quelvoPlc_setTrafficMode, "set the traffic mode (M7)"},
    {"barcode-mode", quelvoPlc_setBarcodeMode, "set the barcode mode (M3)"},
    {"weigh-mode", quelvoPlc_setWeighMode, "set the weighing mode (M11)"},
    {"non-closed-mode", quelvoPlc_setNonClosedMode, "set the non-closed mode (M117)"},
};

struct OtherCommand {
    const char* name;
    const char* arguments;
    const char* help;
};

const OtherCommand kOthers[] = {
    {"set-m", "BIT VALUE", "write M bit BIT (value 0 clears, anything else sets)"},
    {"get-d", "REGISTER", "read D register REGISTER (not on Siemens)"},
    {"set-d", "REGISTER VALUE", "write VALUE (0..65535) to D register REGISTER (not on Siemens)"},
    {"send", "HEX...", "send a raw frame given as hexadecimal text (blanks allowed)"},
    {"status", "", "read the cell status: the 16 flags and the bit text"},
    {"watch", "[--interval MS] [--count N]", "poll the status and print what changed, until Ctrl-C"},
};

const char* const kUsage =
    "usage: quelvoctl --type fx5u|fx|siemens --address ADDRESS COMMAND [ARGS]\n"
    "       quelvoctl --help [COMMAND]\n"
    "\n"
    "ADDRESS is 192.168.0.10:502 for TCP, or a serial port with its baud rate\n"
    "(COM3:9600 on Windows, /dev/ttyUSB0:9600 on Linux; fx only).\n";

void printUsage(FILE* out) {
    fputs(kUsage, out);
    fputs("\ncommands:\n", out);
    for (const NamedCommand& c : kCommands) fprintf(out, "  %-32s %s\n", c.name, c.help);
    for (const NamedMode& m : kModes) {
        std::string head = std::string(m.name) + (strcmp(m.name, "test-mode") == 0 ? " on|off" : " VALUE");
        fprintf(out, "  %-32s %s\n", head.c_str(), m.help);
    }
    for (const OtherCommand& o : kOthers) {
        std::string head = std::string(o.name) + (o.arguments[0] ? " " : "") + o.arguments;
        fprintf(out, "  %-32s %s\n", head.c_str(), o.help);
    }
    fputs("\nA failure prints the result code's name, number and meaning and exits with 1;\n"
          "bad arguments print this text and exit with 2.\n",
          out);
}

bool printCommandHelp(const std::string& name) {
    for (const NamedCommand& c : kCommands) {
        if (name == c.name) {
            printf("quelvoctl --type T --address A %s\n  %s\n", c.name, c.help);
            return true;
        }
    }
    for (const NamedMode& m : kModes) {
        if (name == m.name) {
            printf("quelvoctl --type T --address A %s %s\n  %s\n", m.name,
                   strcmp(m.name, "test-mode") == 0 ? "on|off" : "VALUE", m.help);
            printf("  VALUE: an integer, or on (1) / off (0)\n");
            return true;
        }
    }
    for (const OtherCommand& o : kOthers) {
        if (name == o.name) {
            printf("quelvoctl --type T --address A %s %s\n  %s\n", o.name, o.arguments, o.help);
            if (name == "watch") {
                printf("  --interval MS  time between two polls (default 500)\n"
                       "  --count N      stop after N polls (default: until Ctrl-C)\n");
            }
            return true;
        }
    }
    return false;
}

int usageError(const std::string& message) {
    fprintf(stderr, "quelvoctl: %s\n\n", message.c_str());
    printUsage(stderr);
    return kExitUsage;
}

bool parseInteger(const std::string& text, long long minimum, long long maximum, long long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long parsed = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || parsed < minimum || parsed > maximum) return false;
    *value = parsed;
    return true;
}

bool parseValue(const std::string& text, int32_t* value) {
    if (text == "on") {
        *value = 1;
        return true;
    }
    if (text == "off") {
        *value = 0;
        return true;
    }
    long long parsed;
    if (!parseInteger(text, INT32_MIN, INT32_MAX, &parsed)) return false;
    *value = static_cast<int32_t>(parsed);
    return true;
}

int report(PlcResult result) {
    if (result == PLC_OK) return kExitOk;
    fprintf(stderr, "%s\n", describeResult(result).c_str());
    return kExitPlcFailure;
}

const char* const kFlagSourcesMitsubishi[16] = {"M44", "M39", "M40", "M43", "M50", "M51", "M52", "M53",
                                                "M54", "M55", "M56", "M57", "M60", "M61", "M62", "M63"};

int32_t flagOf(const PlcStatus& s, int i) {
    const int32_t flags[16] = {s.status0, s.status1, s.status2,  s.status3,  s.status4,  s.status5,
                               s.status6, s.status7, s.status8,  s.status9,  s.status10, s.status11,
                               s.status12, s.status13, s.status14, s.status15};
    return flags[i];
}

void printStatus(const PlcStatus& status, PlcType type) {
    printf("%-9s %-7s %s\n", "flag", "source", "value");
    for (int i = 0; i < 16; ++i) {
        std::string source =
            type == PLC_TYPE_SIEMENS ? "bit " + std::to_string(i) : std::string(kFlagSourcesMitsubishi[i]);
        std::string name = "status" + std::to_string(i);
        printf("%-9s %-7s %d\n", name.c_str(), source.c_str(), flagOf(status, i));
    }
    printf("bitText   %s\n", status.bitText);
}

void sleepInterruptibly(long long ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopRequested && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct WatchOptions {
    long long interval = 500;
    long long count = 0;  // 0: until Ctrl-C
};

int watch(PlcHandle handle, const WatchOptions& options) {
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
        PlcResult result = quelvoPlc_getPlcStatus(handle, &now);
        if (result != PLC_OK) {
            if (result != lastResult) printf("%s  %s\n", clockText().c_str(), describeResult(result).c_str());
            lastResult = result;
            fflush(stdout);
            continue;
        }
        lastResult = PLC_OK;
        if (!haveLast) {
            printf("%s  initial:", clockText().c_str());
            for (int i = 0; i < 16; ++i) printf(" status%d=%d", i, flagOf(now, i));
            printf("\n");
        } else if (!quelvoPlc_comparePlcStatus(&last, &now)) {
            printf("%s  changed:", clockText().c_str());
            for (int i = 0; i < 16; ++i) {
                if (flagOf(last, i) != flagOf(now, i)) printf(" status%d %d->%d", i, flagOf(last, i), flagOf(now, i));
            }
            printf("\n");
        }
        fflush(stdout);
        last = now;
        haveLast = true;
    }
    return lastResult == PLC_OK ? kExitOk : report(lastResult);
}

// What a command will do once the cell is open; its arguments are checked
// before anything is connected.
typedef std::function<int(PlcHandle handle, PlcType type)> Action;

bool parseAction(const std::string& command, const std::vector<std::string>& args, Action* action,
                 std::string* problem) {
    for (const NamedCommand& c : kCommands) {
        if (command == c.name) {
            if (!args.empty()) {
                *problem = command + " takes no arguments";
                return false;
            }
            CellCommand call = c.call;
            *action = [call](PlcHandle h, PlcType) { return report(call(h)); };
            return true;
        }
    }
    for (const NamedMode& m : kModes) {
        if (command == m.name) {
            int32_t value;
            if (args.size() != 1 || !parseValue(args[0], &value)) {
                *problem = command + " needs one value";
                return false;
            }
            CellMode call = m.call;
            *action = [call, value](PlcHandle h, PlcType) { return report(call(h, value)); };
            return true;
        }
    }
    long long a, b;
    int32_t value;
    if (command == "set-m") {
        if (args.size() != 2 || !parseInteger(args[0], INT32_MIN, INT32_MAX, &a) || !parseValue(args[1], &value)) {
            *problem = "set-m needs BIT VALUE";
            return false;
        }
        *action = [a, value](PlcHandle h, PlcType) { return report(quelvoPlc_setM(h, static_cast<int32_t>(a), value)); };
        return true;
    }
    if (command == "get-d") {
        if (args.size() != 1 || !parseInteger(args[0], INT32_MIN, INT32_MAX, &a)) {
            *problem = "get-d needs REGISTER";
            return false;
        }
        *action = [a](PlcHandle h, PlcType) {
            int32_t read = 0;
            PlcResult result = quelvoPlc_getData(h, static_cast<int32_t>(a), &read);
            if (result == PLC_OK) printf("D%lld = %d\n", a, read);
            return report(result);
        };
        return true;
    }
    if (command == "set-d") {
        if (args.size() != 2 || !parseInteger(args[0], INT32_MIN, INT32_MAX, &a) ||
            !parseInteger(args[1], INT32_MIN, INT32_MAX, &b)) {
            *problem = "set-d needs REGISTER VALUE";
            return false;
        }
        *action = [a, b](PlcHandle h, PlcType) {
            return report(quelvoPlc_setData(h, static_cast<int32_t>(a), static_cast<int32_t>(b)));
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
        *action = [text](PlcHandle h, PlcType) { return report(quelvoPlc_sendCommand(h, text.c_str())); };
        return true;
    }
    if (command == "status") {
        if (!args.empty()) {
            *problem = "status takes no arguments";
            return false;
        }
        *action = [](PlcHandle h, PlcType type) {
            PlcStatus status;
            memset(&status, 0, sizeof status);
            PlcResult result = quelvoPlc_getPlcStatus(h, &status);
            if (result == PLC_OK) printStatus(status, type);
            return report(result);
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
        *action = [options](PlcHandle h, PlcType) { return watch(h, options); };
        return true;
    }
    *problem = "unknown command '" + command + "'";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string typeText, address, command;
    std::vector<std::string> args;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (command.empty() && (arg == "--help" || arg == "-h")) {
            help = true;
        } else if (command.empty() && arg == "--type" && i + 1 < argc) {
            typeText = argv[++i];
        } else if (command.empty() && arg == "--address" && i + 1 < argc) {
            address = argv[++i];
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
    Action action;
    std::string problem;
    if (!parseAction(command, args, &action, &problem)) return usageError(problem);
    PlcType type;
    if (typeText == "fx5u") {
        type = PLC_TYPE_MITSUBISHI_FX5U;
    } else if (typeText == "fx") {
        type = PLC_TYPE_MITSUBISHI;
    } else if (typeText == "siemens") {
        type = PLC_TYPE_SIEMENS;
    } else {
        return usageError(typeText.empty() ? "--type is missing" : "unknown type '" + typeText + "'");
    }
    if (address.empty()) return usageError("--address is missing");

    PlcHandle handle = 0;
    PlcResult opened = quelvoPlc_open(&handle, type, address.c_str());
    if (opened != PLC_OK) {
        fprintf(stderr, "open %s: ", address.c_str());
        return report(opened);
    }
    int exitCode = action(handle, type);
    PlcResult closed = quelvoPlc_close(handle);
    if (closed != PLC_OK && exitCode == kExitOk) {
        fprintf(stderr, "close: ");
        exitCode = report(closed);
    }
    fflush(stdout);
    return exitCode;
}
