// PLC answers from the input, fed to the cell facade: the status read and
// its decoding into PlcStatus, the comparison, test mode, the named
// operations and the mode setters, on a cell of the kind the first input byte chooses. The
// families' answers are modelled by their own harnesses; here the record's
// consistency, the untouched record after a failure and the requests that
// the dispatch sends are checked.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "family.h"
#include "fuzz_cell_kinds.h"
#include "harness_support.h"
#include "tests/support/cell_vocabulary_rows.h"

using namespace fuzzh;
using namespace fuzzwire;

namespace {

using fuzzcell::Kind;
using fuzzcell::kKinds;

// The row of the cell's family: its status text and where each flag is read.
const CellRoute& routeOf(const Kind& kind) {
    // The search is by type alone, so the TCP and the serial FX kinds share one row.
    for (size_t i = 0; i < kPlcFamilyCount; ++i) {
        if (kPlcFamilies[i]->cell.type == kind.type) return kPlcFamilies[i]->cell;
    }
    __builtin_trap();  // every kind above has a row
}

// The named operations and the bit each writes (value 1), and the mode
// setters and the bit each writes the caller's value to.
typedef PlcResult(QUELVO_CALL* Named)(PlcHandle);
// The bit is written down here independently of the library, so a command that drifts to another
// bit shows up as a finding in runStep.
struct NamedOperation {
    const char* suffix;  // after quelvoPlc_
    Named call;
    int bit;
};
// The position of a row decides which step argument reaches it. Adding one also moves the mode
// setters, which are numbered after these rows.
const NamedOperation kNamed[] = {
    {"initialize", quelvoPlc_initialize, 6},
    {"openDoor", quelvoPlc_openDoor, 15},
    {"closeDoor", quelvoPlc_closeDoor, 16},
    {"readTagsSuccess", quelvoPlc_readTagsSuccess, 91},
    {"readTagsFailed", quelvoPlc_readTagsFailed, 93},
    {"scanBarcodeSuccess", quelvoPlc_scanBarcodeSuccess, 4},
    {"scanBarcodeFailed", quelvoPlc_scanBarcodeFailed, 5},
    {"weighingCompleted", quelvoPlc_weighingCompleted, 10},
    {"a_forward", quelvoPlc_a_forward, 22},
    {"a_stop", quelvoPlc_a_stop, 23},
    {"a_backOff", quelvoPlc_a_backOff, 24},
    {"b_forward", quelvoPlc_b_forward, 20},
    {"b_stop", quelvoPlc_b_stop, 17},
    {"b_backOff", quelvoPlc_b_backOff, 21},
    {"b_rollback", quelvoPlc_b_rollback, 2},
    {"c_forward", quelvoPlc_c_forward, 25},
    {"c_stop", quelvoPlc_c_stop, 26},
    {"c_backOff", quelvoPlc_c_backOff, 27},
};
const size_t kNamedCount = sizeof kNamed / sizeof kNamed[0];

typedef PlcResult(QUELVO_CALL* Setter)(PlcHandle, int32_t);
// Kept apart from NamedOperation because the call takes a value, so both the on and the off
// request can be checked.
struct ModeSetter {
    const char* suffix;
    Setter call;
    int bit;
};
const ModeSetter kModes[] = {
    {"setTrafficMode", quelvoPlc_setTrafficMode, 7},
    {"setBarcodeMode", quelvoPlc_setBarcodeMode, 3},
    {"setWeighMode", quelvoPlc_setWeighMode, 11},
    {"setNonClosedMode", quelvoPlc_setNonClosedMode, 117},
};
const size_t kModeCount = sizeof kModes / sizeof kModes[0];

// Every command and mode setter of the vocabulary has its row above: a
// missing one fails the first input, by name.
void expectEveryCommandListed() {
    // This catches a missing row only. A wrong bit in a row is caught when runStep compares the
    // request that was sent.
    std::set<std::string> listed;
    for (const NamedOperation& named : kNamed) listed.insert(named.suffix);
    for (const ModeSetter& mode : kModes) listed.insert(mode.suffix);
    std::vector<std::string> missing = cellvocab::unlisted(listed);
    expectTrue(missing.empty(), "the vocabulary", "no row in kNamed or kModes for " + cellvocab::exportNames(missing));
}

// Entry i must point to status i: the loops in checkStatus pair it with position i of the family's
// route.
int32_t PlcStatus::*const kFlags[16] = {
    &PlcStatus::status0,  &PlcStatus::status1,  &PlcStatus::status2,  &PlcStatus::status3,
    &PlcStatus::status4,  &PlcStatus::status5,  &PlcStatus::status6,  &PlcStatus::status7,
    &PlcStatus::status8,  &PlcStatus::status9,  &PlcStatus::status10, &PlcStatus::status11,
    &PlcStatus::status12, &PlcStatus::status13, &PlcStatus::status14, &PlcStatus::status15,
};

// The state that the steps of one input share. The handle stays after a close, so later steps try
// a stale one; before the first open it is -1. The last record has no meaning until haveLast is
// set, and it outlives a close, since comparing records needs no open cell.
struct Cell {
    const Kind* kind = nullptr;
    PlcHandle handle = -1;
    bool open = false;
    PlcStatus last;
    bool haveLast = false;
};

bool hasDRegisters(const Cell& cell) { return routeOf(*cell.kind).hasDRegisters; }

// The exact result is not predicted here, only the set an exchange may end with. PLC_BAD_RESPONSE
// is left out for Siemens, so that result from a Siemens cell is a finding.
void expectExchangeResult(const char* call, int32_t got, const Cell& cell, const Answer& answer) {
    if (cell.kind->type == PLC_TYPE_SIEMENS) {
        expectOneOf(call, got, {PLC_OK, PLC_FAILED, PLC_TIMEOUT, PLC_DISCONNECTED, PLC_SYSTEM_ERROR}, answer);
    } else {
        expectOneOf(call, got, {PLC_OK, PLC_FAILED, PLC_TIMEOUT, PLC_BAD_RESPONSE, PLC_DISCONNECTED, PLC_SYSTEM_ERROR},
                    answer);
    }
}

// The request that writes `bit` (on) on the cell's family.
bool writesBit(const Cell& cell, int bit, bool on) {
    // The bit must lie in 0..255, since each layout below carries it in one byte or two
    // hexadecimal digits.
    const Bytes& r = lastRequest();
    switch (cell.kind->type) {
        case PLC_TYPE_SIEMENS:
            // Command byte 0x02, then the bit. There is no value in the request, so `on` plays no
            // part.
            return r.size() == 2 && r[0] == 0x02 && r[1] == bit;
        case PLC_TYPE_MITSUBISHI_FX5U:
            // A Modbus TCP frame: function 5 (write single coil) at byte 7, the coil address in
            // bytes 8 and 9, the value in 10 and 11. Switching M117 on must end in 05 00 75 FF 00.
            return r.size() == 12 && r[7] == 0x05 && r[8] == 0 && r[9] == bit && r[10] == (on ? 0xFF : 0) && r[11] == 0;
        default: {
            static const char kDigits[] = "0123456789ABCDEF";
            // The command is '7' for on and '8' for off, followed by the address 0x0800 + bit as
            // hexadecimal digits, low byte first. M117 is 0x75, so the digits are "7508". The
            // first character and the last three are not compared here.
            return r.size() == 9 && r[1] == (on ? '7' : '8') && r[2] == kDigits[bit >> 4] &&
                   r[3] == kDigits[bit & 15] && r[4] == '0' && r[5] == '8';
        }
    }
}

void checkStatus(Cell& cell, const Answer& answer) {
    PlcStatus status;
    // The fill is neither zero nor a bit character, so a write to the record by a failed read
    // shows in the comparison with the copy.
    memset(&status, 0x5C, sizeof status);
    PlcStatus before = status;
    CallWatch watch;
    int32_t got = quelvoPlc_getPlcStatus(cell.handle, &status);
    expectExchangeResult("getPlcStatus", got, cell, answer);
    if (got != PLC_OK) {
        expectTrue(memcmp(&status, &before, sizeof status) == 0, "getPlcStatus", "record touched after a failure");
        return;
    }
    expectTrue(watch.logLines() == 0, "getPlcStatus", "traced a success");
    // The bounded length keeps an unterminated text from being read past its array; it then comes
    // out as 164 and fails the length test.
    size_t length = strnlen(status.bitText, sizeof status.bitText);
    const CellRoute& route = routeOf(*cell.kind);
    expectTrue(length == route.statusTextLength, "getPlcStatus",
               "bit text of " + std::to_string(length) + " characters");
    for (size_t i = 0; i < length; ++i) {
        expectTrue(status.bitText[i] == '0' || status.bitText[i] == '1', "getPlcStatus", "bit text not 0/1");
    }
    // The terminating NUL is covered too: bytes 160 to 163 after a text of 160 characters, 16 to
    // 163 after one of 16.
    for (size_t i = length; i < sizeof status.bitText; ++i) {
        expectTrue(status.bitText[i] == 0, "getPlcStatus", "bytes after the bit text not zero");
    }
    // Each flag is derived again from the bit text at the position the route gives. On a
    // Mitsubishi cell status0 follows character 44, on a Siemens cell character 0.
    for (int i = 0; i < kCellStatusFlags; ++i) {
        int32_t flag = status.*kFlags[i];
        int32_t expected = status.bitText[route.statusPositions.flag[i]] == '1' ? 1 : 0;
        expectTrue(flag == expected, "getPlcStatus", "flag " + std::to_string(i) + " differs from its bit");
    }
    // Equality is worked out from the 16 flags alone, so two records whose bit texts differ only
    // in an M bit that no flag shows must still compare equal. Both argument orders are tried.
    if (cell.haveLast) {
        bool same = true;
        for (int i = 0; i < 16; ++i) same = same && status.*kFlags[i] == cell.last.*kFlags[i];
        expectTrue(quelvoPlc_comparePlcStatus(&status, &cell.last) == (same ? 1 : 0), "comparePlcStatus", "wrong");
        expectTrue(quelvoPlc_comparePlcStatus(&cell.last, &status) == (same ? 1 : 0), "comparePlcStatus",
                   "not symmetric");
    }
    expectTrue(quelvoPlc_comparePlcStatus(&status, &status) == 1, "comparePlcStatus", "a record differs from itself");
    expectTrue(quelvoPlc_comparePlcStatus(&status, nullptr) == 0 && quelvoPlc_comparePlcStatus(nullptr, &status) == 0,
               "comparePlcStatus", "a null compared equal");
    // Only a successful read gets this far, so a failure leaves the earlier record as the one to
    // compare with.
    cell.last = status;
    cell.haveLast = true;
}

// The step's answer is already armed when this runs. For an FX cell it serves as the reply to the
// greeting, so the input decides whether the open succeeds.
void openCell(Cell& cell, const Answer& answer) {
    PlcHandle handle = -9;
    int32_t got = quelvoPlc_open(&handle, cell.kind->type, cell.kind->address);
    if (cell.kind->type == PLC_TYPE_MITSUBISHI) {
        // The FX open greets the PLC; a failed greeting leaves no cell.
        expectOneOf("cell open", got, {PLC_OK, PLC_FAILED, PLC_TIMEOUT, PLC_DISCONNECTED, PLC_SYSTEM_ERROR}, answer);
    } else {
        expectResult("cell open", got, PLC_OK, answer);
    }
    // The cell stays marked closed with its earlier handle, and the following steps then check
    // that the handle is refused.
    if (got != PLC_OK) {
        expectTrue(openSockets() == 0 && openPorts() == 0, "cell open", "left a socket or port open");
        return;
    }
    cell.handle = handle;
    cell.open = true;
    PlcHandle again = -9;
    // PLC_TYPE_SIEMENS + 1 is 2, which is no type code. PLC_ALREADY_OPEN is still expected, so the
    // library must look up the address text before it judges the type.
    expectResult("cell open again", quelvoPlc_open(&again, PLC_TYPE_SIEMENS + 1, cell.kind->address), PLC_ALREADY_OPEN,
                 answer);
    expectTrue(again == handle, "cell open again", "another handle");
}

void runStep(Cell& cell, const Step& step) {
    const Answer& answer = step.answer;
    // Armed before the branch, because an open may need the answer as much as an exchange does.
    armAnswer(answer);
    // The low three bits choose the operation; the bits above them stay free to give the value for
    // a mode setter.
    uint8_t op = step.op % 8;
    // Operation 0 toggles the cell, so one input can open, use, close and reopen it.
    if (op == 0) {
        if (cell.open) {
            expectResult("cell close", quelvoPlc_close(cell.handle), PLC_OK, answer);
            expectTrue(openSockets() == 0 && openPorts() == 0, "cell close", "left a socket or port open");
            cell.open = false;
        } else {
            openCell(cell, answer);
        }
        return;
    }
    CallWatch watch;
    // On a closed cell every other operation becomes a status read, which must be refused without
    // sending and without writing to the record.
    if (!cell.open) {
        PlcStatus status;
        memset(&status, 0x33, sizeof status);
        PlcStatus before = status;
        expectResult("getPlcStatus on a closed cell", quelvoPlc_getPlcStatus(cell.handle, &status), PLC_INVALID_HANDLE,
                     answer);
        expectTrue(!watch.sent() && memcmp(&status, &before, sizeof status) == 0, "getPlcStatus",
                   "closed cell touched the wire or the record");
        return;
    }
    switch (op) {
        // Two of the eight codes lead here, which gives the status read a double share of the
        // steps.
        case 1:
        case 2:
            checkStatus(cell, answer);
            break;
        case 3: {
            // An odd argument is passed on as it is, so 3 or 255 must count as on just as 1 does;
            // an even one becomes 0.
            int32_t on = step.arg & 1 ? step.arg : 0;
            int32_t got = quelvoPlc_setTestMode(cell.handle, on);
            expectExchangeResult("setTestMode", got, cell, answer);
            // Siemens has a command bit for each direction, 9 for on and 8 for off, and both are
            // sent as a set. The Mitsubishi families write M9 either way.
            bool right =
                cell.kind->type == PLC_TYPE_SIEMENS ? writesBit(cell, on ? 9 : 8, true) : writesBit(cell, 9, on);
            expectTrue(watch.sent() && right, "setTestMode", "sent " + hex(lastRequest()));
            break;
        }
        case 4: {
            // Named operations and mode setters share one numbering: with 18 and 4 rows, argument
            // 2 picks closeDoor, and 20 picks row 2 of kModes, setWeighMode.
            size_t pick = step.arg % (kNamedCount + kModeCount);
            if (pick < kNamedCount) {
                const NamedOperation& named = kNamed[pick];
                int32_t got = named.call(cell.handle);
                expectExchangeResult("named operation", got, cell, answer);
                // The request is compared whatever the result was, since a bad answer does not
                // excuse a wrong request.
                expectTrue(watch.sent() && writesBit(cell, named.bit, true), "named operation",
                           "sent " + hex(lastRequest()));
                break;
            }
            const ModeSetter& mode = kModes[pick - kNamedCount];
            // Taken from bits 3 and 4 of the operation byte: 0x14 is operation 4 with value 2,
            // which must switch the mode on.
            int32_t value = (step.op >> 3) & 3;  // 0 is off, any other value on
            int32_t got = mode.call(cell.handle, value);
            expectExchangeResult("mode setter", got, cell, answer);
            // The Siemens request names the bit only.
            bool on = cell.kind->type == PLC_TYPE_SIEMENS || value != 0;
            expectTrue(watch.sent() && writesBit(cell, mode.bit, on), "mode setter", "sent " + hex(lastRequest()));
            break;
        }
        case 5: {
            // No register value can be -3, so finding it afterwards proves that nothing was
            // written.
            int32_t value = -3;
            int32_t got = quelvoPlc_getData(cell.handle, step.arg, &value);
            if (!hasDRegisters(cell)) {
                expectResult("getData without D registers", got, PLC_NOT_SUPPORTED, answer);
                expectTrue(!watch.sent() && value == -3, "getData",
                           "cell without D registers touched the wire or the value");
                break;
            }
            expectExchangeResult("getData", got, cell, answer);
            // Success must deliver an unsigned 16-bit value; any failure must leave the marker in
            // place.
            expectTrue(got == PLC_OK ? value >= 0 && value <= 65535 : value == -3, "getData", "value");
            break;
        }
        case 6: {
            // The family's own raw frame; the dispatch passes the text unchanged.
            const char* text = cell.kind->type == PLC_TYPE_SIEMENS      ? "01 03"
                               : cell.kind->type == PLC_TYPE_MITSUBISHI ? " 05 "
                                                                        : "0000 0000 0006 0103 0000 0001";
            expectExchangeResult("sendCommand", quelvoPlc_sendCommand(cell.handle, text), cell, answer);
            // "0G" has an even length, so it must be refused for its digit and not for its length.
            expectResult("sendCommand bad text", quelvoPlc_sendCommand(cell.handle, "0G"), PLC_INVALID_ARGUMENT,
                         answer);
            break;
        }
        case 7: {
            // The value passed is 2 or 0, which checks that a value other than 1 also switches the
            // bit on. The argument serves as the bit number too, so bit 6 is written on and bit 5
            // off.
            int32_t got = quelvoPlc_setM(cell.handle, step.arg, step.arg & 2);
            expectExchangeResult("setM", got, cell, answer);
            bool on = cell.kind->type == PLC_TYPE_SIEMENS || (step.arg & 2);
            expectTrue(watch.sent() && writesBit(cell, step.arg, on), "setM", "sent " + hex(lastRequest()));
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser runs the check once per process, on the first input, and before the
    // size test, so even an empty input triggers it.
    static const bool kListed = (expectEveryCommandListed(), true);
    (void)kListed;
    if (size == 0) return 0;
    beginRun();
    Cell cell;
    // The first byte is used up here; the steps are read from the bytes after it.
    cell.kind = &kKinds[data[0] % fuzzcell::kKindCount];
    for (const Step& step : readSteps(data + 1, size - 1)) runStep(cell, step);
    // Every input uses the same few addresses, so a cell left open would make a later input's open
    // end in PLC_ALREADY_OPEN.
    if (cell.open) expectResult("cell close", quelvoPlc_close(cell.handle), PLC_OK, Answer());
    // Checked even when the steps already closed the cell or never opened it.
    expectTrue(openSockets() == 0 && openPorts() == 0, "cell close", "left a socket or port open");
    return 0;
}
