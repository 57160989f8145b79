// The simulated cell: which command bit does what to which status flag.
#include "cell_model.h"

#include <algorithm>

#include "peer_net.h"
#include "quelvo_vocabulary.h"

namespace plcsim {

namespace {

// Where the cell program on a Mitsubishi PLC shows status0..status15. The
// simulator states this map itself, as the PLC does, so that a wrong bit in
// the library's table shows as a difference (plcsim_core_test compares them).
const int kFlagBits[CellModel::kFlags] = {44, 39, 40, 43, 50, 51, 52, 53, 54, 55, 56, 57, 60, 61, 62, 63};

// Each value is at once a bit position in flags_, an index into kFlagBits and kFlagNames, and the
// number in "statusN", so the order is fixed: A_FORWARD is 4, shows in M50 and prints as status4.
// Initialising clears A_FORWARD to WEIGHED (4 to 14) as one range, which leaves the two mode flags
// alone.
enum Flag {
    READY = 0,
    DOOR_OPEN,
    DOOR_CLOSED,
    TEST_MODE,
    A_FORWARD,
    A_BACK,
    B_FORWARD,
    B_BACK,
    C_FORWARD,
    C_BACK,
    TAGS_OK,
    TAGS_FAILED,
    BARCODE_OK,
    BARCODE_FAILED,
    WEIGHED,
    TRAFFIC_MODE,
};

// How people read the flags: the vocabulary's labels.
const char* const kFlagNames[CellModel::kFlags] = {QUELVO_CELL_FLAGS(QUELVO_FLAG_LABEL)};

// A command bit: pulse commands are consumed (cleared) once acted on; level
// bits are mirrored whenever they change.
struct Command {
    int bit;
    bool level;
    const char* name;
    // Unused slots must be written out as -1: an element left out of the initializer would become
    // 0, which is READY.
    int setFlags[2];    // -1: none
    int clearFlags[6];  // -1: none
    int mirrorFlag;     // level bits: the flag that follows the bit, -1 none
};

// Row order decides when several bits turn up in the same pass of run(): they are queued and
// applied in this order, so with bits 15 and 16 both newly set the door ends closed.
const Command kCommands[] = {
    {6, false, "initialize", {READY, DOOR_CLOSED}, {DOOR_OPEN, -1, -1, -1, -1, -1}, -1},
    {15, false, "open door", {DOOR_OPEN, -1}, {DOOR_CLOSED, -1, -1, -1, -1, -1}, -1},
    {16, false, "close door", {DOOR_CLOSED, -1}, {DOOR_OPEN, -1, -1, -1, -1, -1}, -1},
    {22, false, "A forward", {A_FORWARD, -1}, {A_BACK, -1, -1, -1, -1, -1}, -1},
    {23, false, "A stop", {-1, -1}, {A_FORWARD, A_BACK, -1, -1, -1, -1}, -1},
    {24, false, "A back off", {A_BACK, -1}, {A_FORWARD, -1, -1, -1, -1, -1}, -1},
    {20, false, "B forward", {B_FORWARD, -1}, {B_BACK, -1, -1, -1, -1, -1}, -1},
    {17, false, "B stop", {-1, -1}, {B_FORWARD, B_BACK, -1, -1, -1, -1}, -1},
    {21, false, "B back off", {B_BACK, -1}, {B_FORWARD, -1, -1, -1, -1, -1}, -1},
    {2, false, "B rollback", {B_BACK, -1}, {B_FORWARD, -1, -1, -1, -1, -1}, -1},
    {25, false, "C forward", {C_FORWARD, -1}, {C_BACK, -1, -1, -1, -1, -1}, -1},
    {26, false, "C stop", {-1, -1}, {C_FORWARD, C_BACK, -1, -1, -1, -1}, -1},
    {27, false, "C back off", {C_BACK, -1}, {C_FORWARD, -1, -1, -1, -1, -1}, -1},
    {91, false, "tags read", {TAGS_OK, -1}, {TAGS_FAILED, -1, -1, -1, -1, -1}, -1},
    {93, false, "tag reading failed", {TAGS_FAILED, -1}, {TAGS_OK, -1, -1, -1, -1, -1}, -1},
    {4, false, "barcode scanned", {BARCODE_OK, -1}, {BARCODE_FAILED, -1, -1, -1, -1, -1}, -1},
    {5, false, "barcode scan failed", {BARCODE_FAILED, -1}, {BARCODE_OK, -1, -1, -1, -1, -1}, -1},
    {10, false, "weighing completed", {WEIGHED, -1}, {-1, -1, -1, -1, -1, -1}, -1},
    {9, true, "test mode", {-1, -1}, {-1, -1, -1, -1, -1, -1}, TEST_MODE},
    {7, true, "traffic mode", {-1, -1}, {-1, -1, -1, -1, -1, -1}, TRAFFIC_MODE},
};

// The Siemens program has no values: bits 9 and 8 switch test mode on and off,
// and every bit it is told to set is a pulse.
const int kInitializeBit = 6;
// Bit 9 also has a row in kCommands, but with STATUS_IN_WORD apply() tests for these two bits
// first and never reaches that row.
const int kSiemensTestOnBit = 9;
const int kSiemensTestOffBit = 8;

const int kPollMs = 5;

}  // namespace

// The memory is held by reference and must outlive the model. lastLevel_ is indexed by command bit
// number, so a level bit in kCommands has to stay below 128; it starts all false, so a mode bit
// already on at the first pass counts as a change.
CellModel::CellModel(PlcMemory& memory, StatusKind kind, int delayMs, std::function<void(uint16_t)> setWord)
    : memory_(memory), kind_(kind), delayMs_(delayMs), setWord_(std::move(setWord)), lastLevel_(128, false) {}

CellModel::~CellModel() { stop(); }

void CellModel::start() {
    // The exchange lets one start through; assigning to thread_ while it still runs would
    // terminate the process.
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
}

void CellModel::stop() {
    // Returns once the loop has finished its current pass and sleep. Entries still pending are
    // kept, and a later start() goes on with them.
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
}

int CellModel::flagBit(int k) { return kFlagBits[k]; }

bool CellModel::flag(int k) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (flags_ >> k) & 1;
}

// The caller holds mutex_. A negative k is an empty table slot and does nothing. With M bits the
// host's view changes here, flag by flag; the status word is written once, at the end of apply().
void CellModel::setFlag(int k, bool on) {
    if (k < 0) return;
    if (on) {
        flags_ = static_cast<uint16_t>(flags_ | (1u << k));
    } else {
        flags_ = static_cast<uint16_t>(flags_ & ~(1u << k));
    }
    if (kind_ == STATUS_IN_M_BITS) memory_.setBit(kFlagBits[k], on);
}

void CellModel::apply(int bit, bool level) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind_ == STATUS_IN_WORD && (bit == kSiemensTestOnBit || bit == kSiemensTestOffBit)) {
        setFlag(TEST_MODE, bit == kSiemensTestOnBit);
    } else {
        for (const Command& c : kCommands) {
            if (c.bit != bit) continue;
            if (c.mirrorFlag >= 0) {
                // The Siemens request carries no value: a write always means on.
                setFlag(c.mirrorFlag, kind_ == STATUS_IN_WORD ? true : level);
            }
            // Clearing comes before setting, so opposite flags such as door open and door closed
            // are never both shown on the way.
            for (int k : c.clearFlags) setFlag(k, false);
            for (int k : c.setFlags) setFlag(k, true);
            // Initialising stops every section and forgets the stage results.
            if (c.bit == kInitializeBit) {
                for (int k = A_FORWARD; k <= WEIGHED; ++k) setFlag(k, false);
            }
        }
    }
    // The word goes out after all flags are final: initialising with both modes off gives 0x0005,
    // READY and DOOR_CLOSED. mutex_ is still held, so setWord_ must not call flag(), which would
    // lock it again.
    if (kind_ == STATUS_IN_WORD && setWord_) setWord_(flags_);
}

// Each pass first queues newly seen command bits, then applies the entries that are due. pending_
// and lastLevel_ belong to this thread and need no lock; only the flags are shared, and apply()
// locks for them.
void CellModel::run() {
    while (running_) {
        int64_t now = peer::monotonicMs();
        std::vector<int> watched;
        for (const Command& c : kCommands) watched.push_back(c.bit);
        if (kind_ == STATUS_IN_WORD) {
            watched.push_back(kSiemensTestOnBit);
            watched.push_back(kSiemensTestOffBit);
        }
        // With a status word, bit 9 is in the list twice; the scheduled test, made afresh for each
        // entry, keeps it from being queued a second time.
        for (int bit : watched) {
            bool isLevel = false;
            for (const Command& c : kCommands) {
                if (c.bit == bit) isLevel = c.level && kind_ == STATUS_IN_M_BITS;
            }
            bool on = memory_.bit(bit);
            bool scheduled =
                std::any_of(pending_.begin(), pending_.end(), [bit](const Pending& p) { return p.bit == bit; });
            if (isLevel) {
                // A change during the delay is not lost: if the bit goes on and then off while the
                // first change is pending, the next pass after it is applied finds the difference
                // and queues the "off". On and off again between two looks goes unseen.
                if (on != lastLevel_[bit] && !scheduled) {
                    lastLevel_[bit] = on;
                    pending_.push_back({now + delayMs_, bit, on});
                }
            } else if (on && !scheduled) {
                // From here the command is latched: clearing the bit before it is due does not
                // cancel it, and setting it again merges with the pending one.
                pending_.push_back({now + delayMs_, bit, true});
            }
        }
        for (size_t i = 0; i < pending_.size();) {
            // The same reading of the clock serves both loops, so a delay of 0 acts in the pass
            // that found the bit.
            if (pending_[i].dueMs <= now) {
                Pending p = pending_[i];
                pending_.erase(pending_.begin() + static_cast<long>(i));
                apply(p.bit, p.level);
                bool isLevel = false;
                for (const Command& c : kCommands) {
                    if (c.bit == p.bit) isLevel = c.level && kind_ == STATUS_IN_M_BITS;
                }
                // A pulse command is consumed once the cell has acted on it.
                if (!isLevel) memory_.setBit(p.bit, false);
            } else {
                // Only a kept entry advances i, since erasing moves the next one into the same
                // slot.
                ++i;
            }
        }
        peer::sleepMs(kPollMs);
    }
}

std::string CellModel::describe() {
    std::string text =
        "The simulated cell latches each command bit the host writes and acts on it after\n"
        "the delay (--delay, default 200 ms); a command bit is then cleared again, a mode\n"
        "bit is mirrored as long as it stays.\n\n"
        "  command bit            effect on the status flags\n"
        "  (M6 initialize also stops every section and clears status4..status14)\n";
    for (const Command& c : kCommands) {
        // The resize calls pad the columns to the widths of the headings, and would cut longer
        // text. Bit 15 gives "M15 open door", filled to 25 characters, then " +status1 -status2".
        std::string line = "  M" + std::to_string(c.bit) + " " + c.name;
        line.resize(25, ' ');
        std::string effect;
        for (int k : c.setFlags) {
            if (k >= 0) effect += " +status" + std::to_string(k);
        }
        for (int k : c.clearFlags) {
            if (k >= 0) effect += " -status" + std::to_string(k);
        }
        if (c.mirrorFlag >= 0) effect += " status" + std::to_string(c.mirrorFlag) + "=value";
        text += line + effect + "\n";
    }
    text +=
        "  (Siemens: bit 9 test mode on, bit 8 off; a mode bit always means on)\n\n"
        "  status flag            Mitsubishi M bit   Siemens status bit   meaning\n";
    for (int k = 0; k < kFlags; ++k) {
        std::string line = "  status" + std::to_string(k);
        line.resize(25, ' ');
        std::string m = "M" + std::to_string(kFlagBits[k]);
        m.resize(19, ' ');
        std::string s = std::to_string(k);
        s.resize(21, ' ');
        text += line + m + s + kFlagNames[k] + "\n";
    }
    return text;
}

}  // namespace plcsim
