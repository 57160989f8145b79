// A plausible conveyor cell behind the simulated PLC: command bits written by
// the host are latched, and after a short delay the cell acts on them and
// shows the outcome in its status flags.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulator.h"

namespace plcsim {

class CellModel {
public:
    enum StatusKind { STATUS_IN_M_BITS, STATUS_IN_WORD };
    // The cell's status flags, status0..status15.
    static const int kFlags = 16;

    // The status shows in M bits (the Mitsubishi kinds) or in the Siemens
    // program's status word, written through setWord.
    CellModel(PlcMemory& memory, StatusKind kind, int delayMs, std::function<void(uint16_t)> setWord = nullptr);
    ~CellModel();
    CellModel(const CellModel&) = delete;
    CellModel& operator=(const CellModel&) = delete;

    void start();
    void stop();
    // Status flag k as the host reads it (status0..status15).
    bool flag(int k) const;
    // The M bit in which the Mitsubishi kinds show flag k.
    static int flagBit(int k);

    // The mapping, for the command's help.
    static std::string describe();

private:
    struct Pending {
        int64_t dueMs;
        int bit;
        bool level;
    };
    void run();
    void apply(int bit, bool level);
    void setFlag(int k, bool on);

    PlcMemory& memory_;
    StatusKind kind_;
    int delayMs_;
    std::function<void(uint16_t)> setWord_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    uint16_t flags_ = 0;
    std::vector<Pending> pending_;
    std::vector<bool> lastLevel_;
};

}  // namespace plcsim
