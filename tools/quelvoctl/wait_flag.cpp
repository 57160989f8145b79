// quelvoctl wait: one status read every 100 ms until the flag has its value
// (exit 0), the time-out passes (exit 1) or a read fails (exit 1).
#include "wait_flag.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "cell_vocabulary.h"
#include "flag_labels.h"
#include "result_text.h"

// Checks the wait command's arguments first and leaves the polling to a function stored in the
// Invocation. The flag's name is looked up only when that function runs, because the labels come
// with the ToolContext; an unknown name is therefore reported then, as a usage error.
const char* const kWaitFlagDetails =
    "  FLAG           status0..status15, or the flag's label (\"door open\", door-open)\n"
    "  VALUE          0 or 1\n"
    "  --timeout MS   how long to wait (default 10000, 1..3600000); exit code 1 after it\n";

namespace {

// The pause between reads; the time each read takes comes on top.
const long long kPollMs = 100;

// A label as the command line may give it: any case, '-' or '_' for a blank.
std::string folded(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '-' || c == '_') c = ' ';
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

// The flag's number, or -1.
int findFlag(const FlagLabels& labels, const std::string& name) {
    // The lowest number wins when two flags share a label. Labels are folded as well, so
    // "Door_Open" finds "door-open"; the statusN form must match exactly.
    for (int i = 0; i < kFlagCount; ++i) {
        if (name == "status" + std::to_string(i) || folded(name) == folded(flagLabel(labels, i))) return i;
    }
    return -1;
}

}  // namespace

bool parseWaitFlag(const CommandCall& in, Invocation* out, std::string* problem) {
    std::string condition;
    long long timeoutMs = 10000;
    for (size_t i = 0; i < in.args.size(); ++i) {
        const std::string& arg = in.args[i];
        if (arg == "--timeout") {
            if (i + 1 >= in.args.size() || !parseInteger(in.args[i + 1], 1, 3600000, &timeoutMs)) {
                *problem = "wait: --timeout needs 1..3600000 ms";
                return false;
            }
            // Steps over the value, which would otherwise be taken as the condition.
            ++i;
        } else if (isOption(arg) || !condition.empty()) {
            *problem = isOption(arg) ? "wait: unknown option '" + arg + "'" : "wait takes one FLAG=VALUE";
            return false;
        } else {
            condition = arg;
        }
    }
    // The last '=' splits the text, so a label may contain one: "a=b=1" asks for flag "a=b" to be
    // 1.
    size_t equals = condition.rfind('=');
    std::string valueText = equals == std::string::npos ? "" : condition.substr(equals + 1);
    if (equals == std::string::npos || equals == 0 || (valueText != "0" && valueText != "1")) {
        *problem = "wait needs FLAG=0 or FLAG=1, e.g. 'wait status1=1' or 'wait \"door open\"=1'";
        return false;
    }
    std::string name = condition.substr(0, equals);
    int value = valueText == "1";
    // Captures copies, since the locals are gone by the time the function is called.
    out->run = [name, value, timeoutMs](ToolContext& ctx) {
        int flag = findFlag(ctx.labels, name);
        if (flag < 0) {
            fprintf(stderr, "quelvoctl: wait: no flag is named '%s' (status0..status15 or a label)\n", name.c_str());
            return kExitUsage;
        }
        // The steady clock keeps the wait right when the system time is changed.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            PlcStatus status;
            memset(&status, 0, sizeof status);
            PlcResult result = ctx.lib->quelvoPlc_getPlcStatus(ctx.handle, &status);
            if (result != PLC_OK) return reportResult(result);
            if (flagOf(status, flag) == value) {
                fprintf(resultOut(), "status%d (%s) = %d\n", flag, flagLabel(ctx.labels, flag).c_str(), value);
                return kExitOk;
            }
            // Tested after the read, so there is at least one read, and a last one at or after the
            // deadline. With 250 ms and quick reads they fall at about 0, 100, 200 and 300 ms.
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        // The flag has only two values, so the one it still has is 1 - value.
        fprintf(stderr, "quelvoctl: wait: status%d (%s) is still %d after %lld ms\n", flag,
                flagLabel(ctx.labels, flag).c_str(), 1 - value, timeoutMs);
        return kExitPlcFailure;
    };
    return true;
}
