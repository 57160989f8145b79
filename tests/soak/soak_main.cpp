// The soak: eight host threads drive links of the three PLC kinds (the
// families and, where built, cells) while the simulators' faults switch at
// random. Every call must return a result its operation documents and end
// within 100 ms of its deadline (3000 ms after its send); after each stretch
// of faults every link must work again, once the host has closed and reopened
// a link whose peer went away; at the end nothing may be left allocated or
// open. Prints its figures and exits non-zero on any breach.
//   quelvo_soak [SECONDS] [--seed N] [--verbose]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "family.h"
#include "lifecycle.h"
#include "quelvo_vocabulary.h"
#include "soak_faults.h"
#include "soak_kinds.h"
#include "soak_platform.h"

namespace {

using soak::Fault;
using soak::Peer;
using soak::PlatformWatch;
using soak::PlcKind;
using soak::steadyMs;

const int kHostThreads = 8;
const int64_t kDeadlineMs = QUELVO_ANSWER_DEADLINE_MS;
const int64_t kToleranceMs = 100;
const int64_t kStretchMs = 10000;    // faults, then a recovery check
const int64_t kSettleMs = 1000;      // for answers still on their way when faults clear
// Five deadlines long, which leaves room for calls that queue behind each other on one link.
const int64_t kQuietWaitMs = 15000;  // calls in progress end within one deadline
const int kCallersPerLink = 2;
// How often recovered tries a link before it reports it as broken.
const int kProbeAttempts = 4;
const int kProbeRepeats = 3;
// Further problems are counted but their texts are dropped.
const size_t kProblemsShown = 25;

// Masks of result codes.
uint32_t maskOf(std::initializer_list<int32_t> results) {
    // Result r becomes bit r, so PLC_OK and another code can be tested with one shift. The codes
    // must lie between 0 and 31.
    uint32_t mask = 0;
    for (int32_t r : results) mask |= 1u << r;
    return mask;
}
// PLC_INVALID_HANDLE belongs here because another host thread may close the link between the
// moment a caller reads the handle and the moment it makes the call.
const uint32_t kExchange =
    maskOf({PLC_OK, PLC_FAILED, PLC_TIMEOUT, PLC_BAD_RESPONSE, PLC_DISCONNECTED, PLC_SYSTEM_ERROR, PLC_INVALID_HANDLE});
// The Siemens calls have no result for a malformed answer; a wrong one ends in PLC_FAILED.
const uint32_t kSiemensExchange = kExchange & ~maskOf({PLC_BAD_RESPONSE});
const uint32_t kTcpOpen = maskOf({PLC_OK, PLC_FAILED, PLC_SYSTEM_ERROR});
const uint32_t kFxOpen = kTcpOpen | maskOf({PLC_TIMEOUT, PLC_DISCONNECTED});
const uint32_t kClose = maskOf({PLC_OK, PLC_SYSTEM_ERROR});

// The range is tested before the shift, since shifting by a negative or too large count is
// undefined. That also makes kWrongContent, -100, count as undocumented.
bool isDocumented(int32_t r) { return r >= 0 && r <= 15 && (maskOf({0, 1, 2, 3, 4, 5, 6, 7, 9, 14, 15}) >> r & 1); }

const char* resultName(int32_t r) {
    switch (r) {
        case PLC_OK:
            return "PLC_OK";
        case PLC_FAILED:
            return "PLC_FAILED";
        case PLC_INVALID_ARGUMENT:
            return "PLC_INVALID_ARGUMENT";
        case PLC_NOT_SUPPORTED:
            return "PLC_NOT_SUPPORTED";
        case PLC_SYSTEM_ERROR:
            return "PLC_SYSTEM_ERROR";
        case PLC_TIMEOUT:
            return "PLC_TIMEOUT";
        case PLC_BAD_RESPONSE:
            return "PLC_BAD_RESPONSE";
        case PLC_OUT_OF_RANGE:
            return "PLC_OUT_OF_RANGE";
        case PLC_ALREADY_OPEN:
            return "PLC_ALREADY_OPEN";
        case PLC_INVALID_HANDLE:
            return "PLC_INVALID_HANDLE";
        case PLC_DISCONNECTED:
            return "PLC_DISCONNECTED";
        default:
            return "undocumented";
    }
}

// A content check of a call that returned PLC_OK failed: reported as this code.
const int32_t kWrongContent = -100;
// The text belonging to kWrongContent. Each thread has its own, so the text timed reads is the one
// its own call left.
thread_local std::string contentProblem;

// Returns the code and leaves the reason beside it, so a check can end with this call as its
// result.
int32_t wrongContent(const std::string& what) {
    contentProblem = what;
    return kWrongContent;
}

typedef std::mt19937 Rng;

// One kind of call with the mask of results it may give. The call draws its own arguments from the
// generator of the calling thread.
struct Operation {
    const char* name;
    uint32_t allowed;
    std::function<int32_t(PlcHandle, Rng&)> call;
};

using soak::SoakLink;

// ---- what the host calls ----

int32_t checkText(int32_t r, const char* text, size_t length) {
    // strlen needs a terminated text, so the callers start from an initialised buffer.
    if (r == PLC_OK && strlen(text) != length) return wrongContent("M text of " + std::to_string(strlen(text)));
    // PLC_INVALID_HANDLE is left out here; siemensOperations tests that case itself.
    if (r != PLC_OK && r != PLC_INVALID_HANDLE && text[0] != 0) return wrongContent("M text left after a failure");
    return r;
}

// Callers set the value to -1 beforehand. After a failure it must still be -1, and after PLC_OK -1
// is outside 0 to 65535, so a success that wrote nothing is caught too.
int32_t checkValue(int32_t r, int32_t value) {
    if (r == PLC_OK && (value < 0 || value > 65535)) return wrongContent("register value " + std::to_string(value));
    if (r != PLC_OK && value != -1) return wrongContent("register value written after a failure");
    return r;
}

std::string hexText(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Two digits, the space and the terminator.
    char pair[4];
    for (uint8_t b : bytes) {
        snprintf(pair, sizeof pair, "%02X ", b);
        text += pair;
    }
    return text;
}

// A Modbus TCP request to read one holding register: transaction, protocol 0, length 6, unit 1,
// function 3, address, count 1. The length counts the six bytes from the unit on. The transaction
// number is random, so a late answer to an earlier frame rarely carries the same one.
std::vector<uint8_t> fx5uReadFrame(Rng& rng) {
    uint16_t transaction = static_cast<uint16_t>(rng());
    return {static_cast<uint8_t>(transaction >> 8),
            static_cast<uint8_t>(transaction),
            0,
            0,
            0,
            6,
            1,
            0x03,
            0,
            static_cast<uint8_t>(rng() % 100),
            0,
            1};
}

// Builds a frame of 02, the command, two digits for the bit, 08, 03 and a checksum of two digits.
// For command 7 and bit 5 the bytes 37 30 35 30 38 03 add up to 0x107; the low byte 07 goes out as
// the characters 0 and 7.
std::vector<uint8_t> fxForceFrame(Rng& rng) {
    static const char kDigits[] = "0123456789ABCDEF";
    uint8_t bit = static_cast<uint8_t>(rng() % 256);
    std::vector<uint8_t> frame = {0x02,
                                  static_cast<uint8_t>(rng() % 2 ? '7' : '8'),
                                  static_cast<uint8_t>(kDigits[bit >> 4]),
                                  static_cast<uint8_t>(kDigits[bit & 15]),
                                  '0',
                                  '8',
                                  0x03};
    unsigned int sum = 0;
    // Starts at 1 because the leading 02 is not part of the sum, while the closing 03 is.
    for (size_t i = 1; i < frame.size(); ++i) sum += frame[i];
    frame.push_back(static_cast<uint8_t>(kDigits[(sum >> 4) & 15]));
    frame.push_back(static_cast<uint8_t>(kDigits[sum & 15]));
    return frame;
}

// addSlot takes the second entry as the recovery probe, so getM has to keep its place in this list
// and in the two family lists below.
std::vector<Operation> fx5uOperations() {
    // setM may also report a handle that was closed meanwhile. getD with register 65536 may not:
    // it allows PLC_OUT_OF_RANGE alone, so its range test has to come before the lookup.
    const uint32_t refused = maskOf({PLC_OUT_OF_RANGE, PLC_INVALID_HANDLE});
    return {
        {"setM", kExchange, [](PlcHandle h, Rng& g) { return mitsubishiFX5UPlc_setM(h, g() % 256, g() % 2); }},
        {"getM", kExchange,
         [](PlcHandle h, Rng&) {
             // 160 digits and the terminator.
             char text[161] = "";
             return checkText(mitsubishiFX5UPlc_getM(h, text), text, 160);
         }},
        {"setD", kExchange, [](PlcHandle h, Rng& g) { return mitsubishiFX5UPlc_setD(h, g() % 1000, g() % 65536); }},
        {"getD", kExchange,
         [](PlcHandle h, Rng& g) {
             int32_t value = -1;
             int32_t r = mitsubishiFX5UPlc_getD(h, g() % 1000, &value);
             return checkValue(r, value);
         }},
        {"sendString", kExchange,
         [](PlcHandle h, Rng& g) { return mitsubishiFX5UPlc_sendString(h, hexText(fx5uReadFrame(g)).c_str()); }},
        {"sendBytes", kExchange,
         [](PlcHandle h, Rng& g) {
             std::vector<uint8_t> frame = fx5uReadFrame(g);
             return mitsubishiFX5UPlc_sendBytes(h, frame.data(), static_cast<int32_t>(frame.size()));
         }},
        {"setM out of range", refused,
         [](PlcHandle h, Rng& g) { return mitsubishiFX5UPlc_setM(h, 256 + g() % 99, 1); }},
        {"getD out of range", maskOf({PLC_OUT_OF_RANGE}),
         [](PlcHandle h, Rng&) {
             int32_t value = 0;
             return mitsubishiFX5UPlc_getD(h, 65536, &value);
         }},
    };
}

std::vector<Operation> siemensOperations() {
    return {
        {"setM", kSiemensExchange, [](PlcHandle h, Rng& g) { return siemensPlc_setM(h, g() % 256); }},
        {"getM", kSiemensExchange,
         [](PlcHandle h, Rng&) {
             // Starts non-empty so that an untouched buffer shows. getM has to empty it even for
             // an unknown handle, which the next check tests because checkText passes over that
             // result.
             char text[17] = "x";
             int32_t r = siemensPlc_getM(h, text);
             if (r == PLC_INVALID_HANDLE && text[0] != 0) return wrongContent("text not emptied");
             return checkText(r, text, 16);
         }},
        // The status request as a raw frame: two answer bytes more than it waits for.
        {"sendString", kSiemensExchange, [](PlcHandle h, Rng&) { return siemensPlc_sendString(h, " 01 03\r\n"); }},
        {"sendBytes", kSiemensExchange,
         [](PlcHandle h, Rng& g) {
             // The cast keeps the low byte of the draw, so the bit is 0 to 255.
             const uint8_t request[2] = {0x02, static_cast<uint8_t>(g())};
             return siemensPlc_sendBytes(h, request, 2);
         }},
        {"sendString bad text", maskOf({PLC_INVALID_ARGUMENT, PLC_INVALID_HANDLE}),
         [](PlcHandle h, Rng&) { return siemensPlc_sendString(h, "02 0G"); }},
    };
}

std::vector<Operation> fxOperations() {
    return {
        {"setM", kExchange, [](PlcHandle h, Rng& g) { return mitsubishiPlc_setM(h, g() % 256, g() % 2); }},
        {"getM", kExchange,
         [](PlcHandle h, Rng&) {
             char text[161] = "";
             return checkText(mitsubishiPlc_getM(h, text), text, 160);
         }},
        {"setD", kExchange, [](PlcHandle h, Rng& g) { return mitsubishiPlc_setD(h, g() % 1000, g() % 65536); }},
        {"getD", kExchange,
         [](PlcHandle h, Rng& g) {
             int32_t value = -1;
             int32_t r = mitsubishiPlc_getD(h, g() % 1000, &value);
             return checkValue(r, value);
         }},
        {"sendString", kExchange, [](PlcHandle h, Rng&) { return mitsubishiPlc_sendString(h, " 05 "); }},
        {"sendBytes", kExchange,
         [](PlcHandle h, Rng& g) {
             std::vector<uint8_t> frame = fxForceFrame(g);
             return mitsubishiPlc_sendBytes(h, frame.data(), static_cast<int32_t>(frame.size()));
         }},
        {"setM out of range", maskOf({PLC_OUT_OF_RANGE, PLC_INVALID_HANDLE}),
         [](PlcHandle h, Rng&) { return mitsubishiPlc_setM(h, -1, 1); }},
    };
}

// Every named operation and mode setter, from the vocabulary: the soak only
// checks their results, so a new one joins by itself.
typedef PlcResult(QUELVO_CALL* NamedOperation)(PlcHandle);
// Turns each vocabulary entry into the exported function's name and a comma, which fills the
// table. The other three parameters are not needed here.
#define SOAK_NAMED(suffix, bit, name, help) quelvoPlc_##suffix,
const NamedOperation kNamed[] = {QUELVO_CELL_COMMANDS(SOAK_NAMED)};
#undef SOAK_NAMED
// The setters take an extra value, so they cannot share the table of the named operations.
typedef PlcResult(QUELVO_CALL* ModeSetter)(PlcHandle, int32_t);
#define SOAK_MODE(suffix, bit, name, help) quelvoPlc_##suffix,
const ModeSetter kModes[] = {QUELVO_CELL_MODES(SOAK_MODE)};
#undef SOAK_MODE

// After a failure the status must be byte for byte what the caller passed in. After a success the
// bit text must have the length of the PLC kind, and the comparison must find the status equal to
// itself.
int32_t checkStatus(int32_t r, const PlcStatus& status, const PlcStatus& before, size_t length) {
    if (r != PLC_OK) {
        return memcmp(&status, &before, sizeof status) == 0 ? r : wrongContent("status touched after a failure");
    }
    // strnlen stops at the end of the array, so a missing terminator shows as a wrong length and
    // not as a read past it.
    if (strnlen(status.bitText, sizeof status.bitText) != length) return wrongContent("status bit text length");
    if (quelvoPlc_comparePlcStatus(&status, &status) != 1) return wrongContent("status differs from itself");
    return r;
}

// Builds the list for one PLC kind. The first entry must stay getPlcStatus, because addSlot uses
// it as the recovery probe of a cell.
std::vector<Operation> cellOperations(PlcKind kind) {
    bool siemens = kind == PlcKind::Siemens;
    uint32_t exchange = siemens ? kSiemensExchange : kExchange;
    size_t length = siemens ? 16 : 160;
    // A harmless read for each kind. The long one is a Modbus TCP request for 0x00A0 bits, 160,
    // from address 0.
    const char* command = siemens ? "01 03" : kind == PlcKind::Fx ? "05" : "0000 0000 0006 0101 0000 00A0";
    std::vector<Operation> ops = {
        {"getPlcStatus", exchange,
         [length](PlcHandle h, Rng&) {
             PlcStatus status;
             // A recognisable pattern in place of zeros, so a call that clears the status and then
             // fails is noticed.
             memset(&status, 0x5A, sizeof status);
             PlcStatus before = status;
             return checkStatus(quelvoPlc_getPlcStatus(h, &status), status, before, length);
         }},
        {"named operation", exchange,
         [](PlcHandle h, Rng& g) { return kNamed[g() % (sizeof kNamed / sizeof kNamed[0])](h); }},
        {"mode", exchange,
         [](PlcHandle h, Rng& g) { return kModes[g() % (sizeof kModes / sizeof kModes[0])](h, g() % 2); }},
        {"setTestMode", exchange, [](PlcHandle h, Rng& g) { return quelvoPlc_setTestMode(h, g() % 3); }},
        {"setM", exchange, [](PlcHandle h, Rng& g) { return quelvoPlc_setM(h, g() % 256, g() % 2); }},
        {"sendCommand", exchange, [command](PlcHandle h, Rng&) { return quelvoPlc_sendCommand(h, command); }},
    };
    // A Siemens cell must refuse getData and leave the value at -1, whatever faults its peer has.
    if (siemens) {
        ops.push_back({"getData", maskOf({PLC_NOT_SUPPORTED, PLC_INVALID_HANDLE}), [](PlcHandle h, Rng&) {
                           int32_t value = -1;
                           int32_t r = quelvoPlc_getData(h, 1, &value);
                           return value == -1 ? r : wrongContent("value written on a Siemens cell");
                       }});
    } else {
        ops.push_back({"getData", exchange, [](PlcHandle h, Rng& g) {
                           int32_t value = -1;
                           int32_t r = quelvoPlc_getData(h, g() % 1000, &value);
                           return checkValue(r, value);
                       }});
        ops.push_back(
            {"setData", exchange, [](PlcHandle h, Rng& g) { return quelvoPlc_setData(h, g() % 1000, g() % 65536); }});
    }
    return ops;
}

// The type of the family row whose kind plcsim serves for the peer.
PlcType cellType(PlcKind kind) {
    // Matches the kind by its name text, so the name in the family row and the one in the plcsim
    // row must be the same.
    for (size_t i = 0; i < kPlcFamilyCount; ++i) {
        if (strcmp(kPlcFamilies[i]->kindName, sim_peer::plcKind(kind).name) == 0) return kPlcFamilies[i]->cell.type;
    }
    return -1;  // no family: the cell's open fails and the soak reports it
}

// ---- figures ----

struct Figures {
    std::atomic<long> calls{0};
    // Indexed by the result code, so it may be used only after isDocumented has limited the code
    // to 0 to 15.
    std::atomic<long> byResult[16] = {};
    std::atomic<long> undocumented{0};
    std::atomic<long> reopened{0};
    std::atomic<long> faultSwitches[static_cast<int>(Fault::Count)] = {};
    std::atomic<long> problemCount{0};
    std::mutex mutex;
    int64_t longestMs = 0;
    std::string longestWhat;
    // The lowest lateness possible: a call cannot end before its start or its last send, so none
    // lies below -3000 ms.
    int64_t latestMs = -kDeadlineMs;
    std::string latestWhat;
    std::vector<std::string> problems;

    // Takes the mutex itself, so it must not be called by a thread that already holds it.
    void problem(const std::string& what) {
        ++problemCount;
        std::lock_guard<std::mutex> lock(mutex);
        if (problems.size() < kProblemsShown) problems.push_back(what);
    }
};

Figures figures;

// ---- links ----

struct Slot {
    std::string name;
    std::unique_ptr<Peer> peer;
    std::string address;
    std::vector<Operation> ops;
    std::function<int32_t(PlcHandle*, const char*)> open;
    uint32_t openAllowed = kTcpOpen;
    std::function<int32_t(PlcHandle)> close;
    // The harmless read that recovered uses to see whether the link works.
    Operation probe;
    std::atomic<bool> isOpen{false};
    std::atomic<PlcHandle> handle{-1};
    // Goes up after each attempt to reopen, so a thread can tell that the link it saw fail has
    // been dealt with since.
    std::atomic<int> generation{0};
    std::atomic<int> inFlight{0};
    // Held by the one thread that is reopening the link.
    std::mutex reopenMutex;
    std::atomic<long> calls{0};
};

// Runs one call, checks its result and its end against the deadline.
int32_t timed(Slot& slot, const char* op, uint32_t allowed, const std::function<int32_t()>& call) {
    // Forgets the previous call's send on this thread, so lastSendEndMs below speaks of this call.
    // A negative value means that it sent nothing.
    PlatformWatch::beginCall();
    contentProblem.clear();
    int64_t start = steadyMs();
    int32_t r = call();
    int64_t end = steadyMs();
    // With a send that ended 40 ms after the start and a return at 3090 ms, the call is 50 ms
    // late, within the tolerance. Counting from the start would blame the call for time it spent
    // waiting for its turn on the link.
    int64_t sendEnd = PlatformWatch::lastSendEndMs();
    // An exchange ends by 3000 ms after its send; a call that sent nothing
    // waits at most for one exchange of another thread.
    int64_t late = end - ((sendEnd >= 0 ? sendEnd : start) + kDeadlineMs);
    ++figures.calls;
    ++slot.calls;
    std::string what = slot.name + " " + op;
    if (isDocumented(r)) {
        ++figures.byResult[r];
    } else {
        ++figures.undocumented;
    }
    // Tested first, since -100 would otherwise be reported as an undocumented result and the
    // reason would be lost.
    if (r == kWrongContent) {
        figures.problem(what + ": " + contentProblem);
    } else if (!isDocumented(r)) {
        figures.problem(what + " gave the undocumented result " + std::to_string(r));
    } else if (!(allowed >> r & 1)) {
        figures.problem(what + " gave " + resultName(r) + ", not one of its results");
    }
    if (late > kToleranceMs) {
        figures.problem(what + " (" + resultName(r) + ") ended " + std::to_string(late) +
                        " ms past its deadline, after " + std::to_string(end - start) + " ms");
    }
    // Locked only now, because problem() above takes the same mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(figures.mutex);
    if (end - start > figures.longestMs) {
        figures.longestMs = end - start;
        figures.longestWhat = what + ", " + resultName(r);
    }
    if (late > figures.latestMs) {
        figures.latestMs = late;
        figures.latestWhat = what + ", " + resultName(r);
    }
    return r;
}

bool openSlot(Slot& slot) {
    PlcHandle handle = -1;
    int32_t r = timed(slot, "open", slot.openAllowed, [&] { return slot.open(&handle, slot.address.c_str()); });
    if (r != PLC_OK) return false;
    // The handle is stored before the flag: a thread that sees isOpen set must not pick up the old
    // handle.
    slot.handle = handle;
    slot.isOpen = true;
    return true;
}

void closeSlot(Slot& slot, PlcHandle handle) {
    int32_t r = timed(slot, "close", kClose, [&] { return slot.close(handle); });
    // The mask lets PLC_SYSTEM_ERROR pass as a documented result, yet in the soak a close that
    // does not succeed is reported all the same.
    if (r != PLC_OK) figures.problem(slot.name + " close gave " + resultName(r));
}

// The host's reaction to a peer that went away (or its own wish to
// reconnect): no new calls, close (now, or once the calls in progress have
// ended), open again. Only one thread does it; the others go on.
void reopen(Slot& slot, int seenGeneration, bool rude) {
    // A thread that does not get the lock goes on with other links. The generation check stops one
    // that got it too late from closing a link that was reopened after its failed call.
    std::unique_lock<std::mutex> lock(slot.reopenMutex, std::try_to_lock);
    if (!lock.owns_lock() || slot.generation != seenGeneration) return;
    // Turns new callers away. The exchange also tells whether there was an open link, so a link
    // whose last open failed is not closed again.
    bool wasOpen = slot.isOpen.exchange(false);
    PlcHandle handle = slot.handle;
    // A close while other threads are still in exchanges on the link.
    if (wasOpen && rude) closeSlot(slot, handle);
    // The caller must have taken itself out of inFlight before it came here, or this loop would
    // wait for its own call.
    int64_t until = steadyMs() + kQuietWaitMs;
    while (slot.inFlight > 0) {
        if (steadyMs() > until) {
            figures.problem(slot.name + ": calls in progress did not end within " + std::to_string(kQuietWaitMs) +
                            " ms");
            // The problem is recorded and the reopening goes on, so one stuck call does not end
            // the run.
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (wasOpen && !rude) closeSlot(slot, handle);
    if (wasOpen) ++figures.reopened;
    // If the open fails, the slot stays closed and the next host thread that picks it tries again.
    openSlot(slot);
    ++slot.generation;
}

// ---- the run ----

struct Run {
    std::vector<std::unique_ptr<Slot>> slots;
    std::atomic<bool> stopping{false};
    // Asks the host threads to rest between two calls; parked counts those that do.
    std::atomic<bool> pauseWanted{false};
    std::atomic<int> parked{0};
    std::atomic<bool> chaos{false};
    // Held while faults are applied, so chaos and the state of the peers change together.
    std::mutex faultMutex;
    uint32_t seed = 0;
    bool verbose = false;
};

// With --verbose: once a second, the calls so far and each link's state.
void progressThread(Run& run) {
    int64_t start = steadyMs();
    // The flag is read once a second, so the thread may end up to a second after the run is
    // stopped.
    while (!run.stopping) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        printf("  %5.1f s: %ld calls;", (steadyMs() - start) / 1000.0, figures.calls.load());
        for (const auto& slot : run.slots) {
            printf(" %s %s%d", slot->name.c_str(), slot->isOpen ? "" : "(closed) ", slot->inFlight.load());
        }
        printf("\n");
        fflush(stdout);
    }
}

// Picks a link and an operation at random until the run stops. It rests only between calls, so
// once all threads are parked no host call is in progress.
void hostThread(Run& run, uint32_t seed) {
    Rng rng(seed);
    while (!run.stopping) {
        if (run.pauseWanted) {
            ++run.parked;
            while (run.pauseWanted && !run.stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --run.parked;
            continue;
        }
        // Mostly one caller per link, now and then a second one, so that a
        // stalled link does not gather every thread in its queue.
        Slot& slot = *run.slots[rng() % run.slots.size()];
        // Read before the call, so that reopen can see whether the link was renewed while the call
        // was running.
        int generation = slot.generation;
        int callers = rng() % 4 == 0 ? kCallersPerLink : 1;
        // Counts itself in first and looks afterwards; testing first would let two threads pass
        // together. One time in four two callers are admitted, otherwise one.
        if (++slot.inFlight > callers) {
            --slot.inFlight;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!slot.isOpen) {
            --slot.inFlight;
            // An earlier reopen failed, so this thread tries again. There is no call to interrupt,
            // hence the gentle form.
            reopen(slot, generation, false);
            continue;
        }
        PlcHandle handle = slot.handle;
        const Operation& op = slot.ops[rng() % slot.ops.size()];
        int32_t r = timed(slot, op.name, op.allowed, [&] { return op.call(handle, rng); });
        // Has to happen before reopen, which waits until nobody is counted.
        --slot.inFlight;
        // Now and then the host reconnects on its own, at times while others are busy.
        bool wish = rng() % 500 == 0;
        // One reopen in three closes the link while others are still in their calls, except on a
        // serial line, where the calls are allowed to end first.
        if (r == PLC_DISCONNECTED || wish) reopen(slot, generation, !slot.peer->serial() && rng() % 3 == 0);
    }
}

// Each peer alternates between a fault, held 300 to 1500 ms, and a clean
// stretch of 500 to 2500 ms.
void faultThread(Run& run) {
    Rng rng(run.seed ^ 0x5eed);
    // Zero makes each peer due in the first pass.
    std::vector<int64_t> next(run.slots.size(), 0);
    std::vector<bool> faulty(run.slots.size(), false);
    while (!run.stopping) {
        {
            // Held for the whole pass, so checkRecovery cannot clear the peers while a fault is
            // being applied to one of them.
            std::lock_guard<std::mutex> lock(run.faultMutex);
            int64_t now = steadyMs();
            for (size_t i = 0; run.chaos && i < run.slots.size(); ++i) {
                if (now < next[i]) continue;
                Fault fault = Fault::None;
                // Draws 1 to 9, Silent to BadFrame; None and Count are left out.
                if (!faulty[i]) fault = static_cast<Fault>(1 + rng() % (static_cast<int>(Fault::Count) - 1));
                run.slots[i]->peer->apply(fault, rng);
                ++figures.faultSwitches[static_cast<int>(fault)];
                faulty[i] = fault != Fault::None;
                next[i] = now + (faulty[i] ? 300 + static_cast<int64_t>(rng() % 1200)
                                           : 500 + static_cast<int64_t>(rng() % 2000));
            }
            // checkRecovery has cleared the peers, so each starts the next stretch of faults as a
            // clean one.
            if (!run.chaos) std::fill(faulty.begin(), faulty.end(), false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Faults cleared and the host threads parked: the link must work again.
bool recovered(Slot& slot) {
    std::vector<std::string> seen;
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        // The link may have been left closed by a reopen that failed during the faults.
        if (!slot.isOpen) {
            openSlot(slot);
            ++slot.generation;
            if (!slot.isOpen) {
                seen.push_back("open failed");
                continue;
            }
        }
        PlcHandle handle = slot.handle;
        Rng rng(attempt);
        int32_t r = timed(slot, "probe", slot.probe.allowed, [&] { return slot.probe.call(handle, rng); });
        int good = 0;
        // After the first success three more must follow without a break: a single good probe
        // could be luck while old answers are still on their way.
        while (r == PLC_OK && good < kProbeRepeats) {
            r = timed(slot, "probe", slot.probe.allowed, [&] { return slot.probe.call(handle, rng); });
            if (r == PLC_OK) ++good;
        }
        if (r == PLC_OK) return true;
        seen.push_back(resultName(r));
        if (r == PLC_DISCONNECTED || r == PLC_INVALID_HANDLE) {
            // The peer went away during the faults: the host closes and opens the link again.
            slot.isOpen = false;
            // The handle is closed even though the peer has gone, because the library keeps the
            // link until the host closes it. The next attempt opens it again.
            closeSlot(slot, handle);
            ++figures.reopened;
        } else {
            // An answer that was late when the faults cleared may still meet one request.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    std::string history;
    for (const std::string& s : seen) history += " " + s;
    figures.problem(slot.name + " did not work again after its faults cleared:" + history);
    return false;
}

// Brings the run to rest, tests each link and lets the threads go again. The caller sets chaos
// once more for the next stretch.
bool checkRecovery(Run& run, int* checks) {
    {
        std::lock_guard<std::mutex> lock(run.faultMutex);
        // Switched off under the same lock that clears the peers; otherwise the fault thread could
        // apply one more fault after the clearing.
        run.chaos = false;
        Rng unused(0);
        for (auto& slot : run.slots) slot->peer->apply(Fault::None, unused);
    }
    // Asked for after the clearing, so calls in progress get ordinary answers and end sooner.
    run.pauseWanted = true;
    int64_t until = steadyMs() + kQuietWaitMs;
    while (run.parked < kHostThreads && steadyMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait is bounded and the check goes on regardless, so a hanging thread is reported and
    // does not hang the soak.
    if (run.parked < kHostThreads) figures.problem("host threads did not come to rest within the wait");
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    bool all = true;
    // recovered stands before the &&, so each link is tested even after another one has failed.
    for (auto& slot : run.slots) all = recovered(*slot) && all;
    ++*checks;
    run.pauseWanted = false;
    return all;
}

void addSlot(Run& run, const SoakLink& kind, uint32_t seed) {
    std::unique_ptr<Slot> slot(new Slot);
    slot->name = kind.name;
    slot->peer.reset(new Peer(kind.plc, kind.serial, seed));
    std::string whyNot;
    // A peer that cannot be served on this machine costs its link but is not counted as a problem.
    if (!slot->peer->start(&whyNot)) {
        printf("soak: link %s left out: %s\n", kind.name, whyNot.c_str());
        return;
    }
    slot->address = slot->peer->address();
    if (kind.cell) {
        PlcType type = cellType(kind.plc);
        slot->ops = cellOperations(kind.plc);
        slot->open = [type](PlcHandle* h, const char* a) { return quelvoPlc_open(h, type, a); };
        slot->close = quelvoPlc_close;
    } else {
        switch (kind.plc) {
            case PlcKind::Fx5u:
                slot->ops = fx5uOperations();
                slot->open = mitsubishiFX5UPlc_open;
                slot->close = mitsubishiFX5UPlc_close;
                break;
            case PlcKind::Siemens:
                slot->ops = siemensOperations();
                slot->open = siemensPlc_open;
                slot->close = siemensPlc_close;
                break;
            case PlcKind::Fx:
                slot->ops = fxOperations();
                slot->open = mitsubishiPlc_open;
                slot->close = mitsubishiPlc_close;
                break;
        }
    }
    // FX opens, over TCP and serial line alike, may also end in PLC_TIMEOUT or PLC_DISCONNECTED.
    slot->openAllowed = kind.plc == PlcKind::Fx ? kFxOpen : kTcpOpen;
    // The first operation reads the PLC's bits or status: the probe.
    slot->probe = slot->ops[kind.cell ? 0 : 1];
    run.slots.push_back(std::move(slot));
}

void printFigures(const Run& run, int64_t elapsedMs, int checks, long blocksLeft, long blocksAfterUnload) {
    printf("soak: %ld calls in %.1f s, %d host threads, %zu links, seed %u\n", figures.calls.load(), elapsedMs / 1000.0,
           kHostThreads, run.slots.size(), run.seed);
    printf("  by result:");
    for (int r = 0; r < 16; ++r) {
        // Codes that did not occur, and numbers without a result, are skipped.
        if (figures.byResult[r]) printf(" %s %ld,", resultName(r), figures.byResult[r].load());
    }
    printf(" undocumented %ld\n", figures.undocumented.load());
    printf("  per link:");
    for (const auto& slot : run.slots) printf(" %s %ld,", slot->name.c_str(), slot->calls.load());
    printf("\n  longest call: %lld ms (%s); latest end past a deadline: %+lld ms (%s)\n",
           static_cast<long long>(figures.longestMs), figures.longestWhat.c_str(),
           static_cast<long long>(figures.latestMs), figures.latestWhat.c_str());
    printf("  fault switches:");
    for (int f = 0; f < static_cast<int>(Fault::Count); ++f) {
        printf(" %s %ld,", soak::faultName(static_cast<Fault>(f)), figures.faultSwitches[f].load());
    }
    printf("\n  recovery checks: %d, links reopened after their peer went away or by the host: %ld\n", checks,
           figures.reopened.load());
    printf("  heap blocks left after closing every link: %ld (after unload: %ld); sockets %ld, serial ports %ld\n",
           blocksLeft, blocksAfterUnload, PlatformWatch::liveSockets(), PlatformWatch::livePorts());
    printf("  log lines %ld, error lines %ld\n", PlatformWatch::consoleLines(), PlatformWatch::errorLines());
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    Run run;
    // Random unless --seed replaces it. It is printed at the start and at the end so that a run
    // can be started again with the same draws; the timing of the threads still varies.
    run.seed = static_cast<uint32_t>(std::random_device()());
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--verbose") == 0) {
            run.verbose = true;
        } else if (strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            run.seed = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 10));
        } else if (atoi(argv[i]) > 0) {
            seconds = atoi(argv[i]);
        } else {
            fprintf(stderr, "usage: %s [SECONDS] [--seed N] [--verbose]\n", argv[0]);
            return 2;
        }
    }
    // Comes before libraryAttach so that the library's allocations are counted from the first one.
    PlatformWatch::install();
    libraryAttach();
    // Taken after the attach: blocks the library holds while loaded are not leaks of a link. After
    // libraryDetach the count must be zero without this allowance.
    long baseline = PlatformWatch::liveBlocks();

    size_t i = 0;
    // Each link has its own seed, 17 apart, and the index also counts links that are left out, so
    // the others keep their seeds.
    for (const SoakLink& kind : soak::kSoakLinks) addSlot(run, kind, run.seed + 17 * i++);
    for (auto& slot : run.slots) {
        if (!openSlot(*slot)) figures.problem(slot->name + ": the first open failed");
    }
    printf("soak: %d s of faults on %zu links, seed %u\n", seconds, run.slots.size(), run.seed);
    fflush(stdout);

    int64_t start = steadyMs();
    std::vector<std::thread> threads;
    for (int i = 0; i < kHostThreads; ++i) threads.emplace_back(hostThread, std::ref(run), run.seed + 1000 + i);
    std::thread faults(faultThread, std::ref(run));
    std::thread progress;
    if (run.verbose) progress = std::thread(progressThread, std::ref(run));
    int checks = 0;
    int64_t chaosLeft = static_cast<int64_t>(seconds) * 1000;
    // The time is cut into stretches of at most 10 s, each followed by a recovery check; 25 s give
    // 10, 10 and 5. The checks come on top of the time asked for.
    while (chaosLeft > 0) {
        int64_t stretch = std::min(chaosLeft, kStretchMs);
        chaosLeft -= stretch;
        run.chaos = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stretch));
        checkRecovery(run, &checks);
    }
    run.stopping = true;
    // The host threads must have ended before the links are closed and the blocks counted below.
    for (auto& t : threads) t.join();
    faults.join();
    if (progress.joinable()) progress.join();
    int64_t elapsed = steadyMs() - start;

    for (auto& slot : run.slots) {
        // Skips links that are closed already, because closing an old handle would be reported as
        // a problem.
        if (slot->isOpen.exchange(false)) closeSlot(*slot, slot->handle);
    }
    // Counted while the library is still attached, so a link's leftovers can be told from those of
    // the unload.
    long blocksLeft = PlatformWatch::liveBlocks() - baseline;
    if (blocksLeft != 0) figures.problem("heap blocks left after closing every link: " + std::to_string(blocksLeft));
    if (PlatformWatch::liveSockets() != 0 || PlatformWatch::livePorts() != 0) {
        figures.problem("sockets or serial ports left open after closing every link");
    }
    for (auto& slot : run.slots) slot->peer->stop();
    libraryDetach();
    long afterUnload = PlatformWatch::liveBlocks();
    if (afterUnload != 0) figures.problem("heap blocks left after unload: " + std::to_string(afterUnload));

    printFigures(run, elapsed, checks, blocksLeft, afterUnload);
    // The exit code is 1 for any problem and 0 for none; wrong arguments ended earlier with 2.
    if (figures.problemCount) {
        printf("soak: FAILED, %ld problem(s):\n", figures.problemCount.load());
        for (const std::string& p : figures.problems) printf("  %s\n", p.c_str());
        return 1;
    }
    printf("soak: passed\n");
    return 0;
}
