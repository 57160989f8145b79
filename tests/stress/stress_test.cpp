// Host threads opening, closing and exchanging on shared handles of all four
// registries at once, against the simulators, for a few seconds. Run under
// ThreadSanitizer (and AddressSanitizer): no race, no use after free, no hang,
// and only the results a concurrent close can explain.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link_helpers.h"
#include "plc_links.h"

namespace {

using plc_links::LinkType;
using plc_links::PeerPlc;

const int kWorkers = 8;
const int64_t kStressMs = 3000;
// A hung call would show as a worker that stops far beyond the end.
const int64_t kStragglerMs = 4000;

// What a call may answer when other threads open and close the same links.
bool plausibleExchange(PlcResult result) {
    return result == PLC_OK || result == PLC_INVALID_HANDLE || result == PLC_DISCONNECTED;
}

// One address text of one kind of link, and the handle the test knows for it.
struct Slot {
    const LinkType* type;
    PeerPlc* peer;
    int variant;
    std::string address;
    PlcHandle handle = -1;
    bool open = false;
    int closes = 0;  // how often its handle was handed to a closer
};

class SharedLinks {
public:
    void add(const LinkType* type, PeerPlc* peer, int variant) {
        Slot slot{type, peer, variant, peer->address(variant)};
        slots_.push_back(slot);
    }
    size_t size() const { return slots_.size(); }
    const Slot& slot(size_t i) const { return slots_[i]; }

    // The handle the test knows, or -1; *closes for closedSince.
    PlcHandle handleOf(size_t i, int* closes) {
        std::lock_guard<std::mutex> lock(mutex_);
        *closes = slots_[i].closes;
        return slots_[i].open ? slots_[i].handle : -1;
    }
    // Whether the handle read with *closes went to a closer since: its number
    // may then name any link opened after, even a cell of another kind.
    bool closedSince(size_t i, int closes) {
        std::lock_guard<std::mutex> lock(mutex_);
        return slots_[i].closes != closes;
    }
    // False when the slot already held a link: two links for one text.
    bool opened(size_t i, PlcHandle handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        bool wasOpen = slots_[i].open;
        slots_[i].handle = handle;
        slots_[i].open = true;
        return !wasOpen;
    }
    // Hands the handle to one closer; others see the slot free.
    PlcHandle takeForClose(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!slots_[i].open) return -1;
        slots_[i].open = false;
        ++slots_[i].closes;
        return slots_[i].handle;
    }

private:
    std::mutex mutex_;
    std::vector<Slot> slots_;
};

struct Tally {
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> exchangesOk{0};
    std::atomic<int> exchangesEnded{0};  // ended by a close: invalid handle or disconnected
    // Handle numbers come back at once: a handle closed during the call may
    // have named another kind's cell by then, which answers as that kind would
    // (a Siemens cell has no D registers; a frame of another protocol).
    std::atomic<int> exchangesOnReusedHandles{0};
    // A serial line has no connection of its own: the late answer to a request
    // of a link closed just before can meet the greeting of the next open,
    // which then refuses the STX it reads instead of ACK.
    std::atomic<int> lateAnswerRefusals{0};
    std::mutex mutex;
    std::vector<std::string> oddities;
    void odd(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (oddities.size() < 20) oddities.push_back(what);
    }
};

// Counts what an exchange on slot i gave; a result that no close explains is odd.
void tallyExchange(SharedLinks& links, size_t i, int closes, PlcResult result, Tally& tally) {
    if (result == PLC_OK) {
        ++tally.exchangesOk;
    } else if (plausibleExchange(result)) {
        ++tally.exchangesEnded;
    } else if (links.closedSince(i, closes)) {
        ++tally.exchangesOnReusedHandles;
    } else {
        tally.odd(std::string(links.slot(i).type->name) + " exchange gave " + std::to_string(result));
    }
}

PlcResult exchangeOn(const LinkType& type, PlcHandle handle, int which) {
    char text[plc_links::kTextSize] = {};
    int32_t value = 0;
    switch (which % 4) {
        case 0:
            return type.setM(handle, which % 200, which & 1);
        case 1:
            return type.getM(handle, text);
        case 2:
            if (type.getD) return type.getD(handle, which % 100, &value);
            return type.setM(handle, 8, 1);
        default:
            return type.sendString(handle, type.rawText);
    }
}

void worker(SharedLinks& links, Tally& tally, unsigned seed, int64_t until) {
    std::mt19937 random(seed);
    int n = 0;
    while (nowMs() < until) {
        size_t i = random() % links.size();
        const Slot& slot = links.slot(i);
        const LinkType& type = *slot.type;
        unsigned action = random() % 10;
        ++n;
        if (action < 2) {
            PlcHandle handle = -1;
            PlcResult result = type.open(&handle, slot.address.c_str());
            // The thread whose open made the link owns its handle, as a host would:
            // only handles so owned are ever closed, each once.
            if (result == PLC_OK) {
                if (!links.opened(i, handle)) tally.odd(slot.address + " opened while the test held a link for it");
                ++tally.opens;
            } else if (result == PLC_ALREADY_OPEN) {
                ++tally.opens;
            } else if (result == PLC_FAILED && type.serial) {
                ++tally.lateAnswerRefusals;
            } else {
                tally.odd(std::string(type.name) + " open gave " + std::to_string(result));
            }
        } else if (action < 3) {
            PlcHandle handle = links.takeForClose(i);
            if (handle < 0) continue;
            PlcResult result = type.close(handle);
            if (result != PLC_OK) {
                tally.odd(std::string(type.name) + " close gave " + std::to_string(result));
            }
            ++tally.closes;
        } else {
            int closes = 0;
            PlcHandle handle = links.handleOf(i, &closes);
            if (handle < 0) continue;
            tallyExchange(links, i, closes, exchangeOn(type, handle, n), tally);
        }
    }
}

class Stress : public ::testing::Test {
protected:
    // One simulator per kind of link; several address texts on each.
    void serve(const std::vector<std::string>& names, int textsPerLink) {
        for (const LinkType& type : plc_links::allLinkTypes()) {
            if (std::find(names.begin(), names.end(), type.name) == names.end()) continue;
            auto peer = std::make_unique<PeerPlc>(type);
            std::string whyNot;
            if (!peer->start(&whyNot)) {
                std::printf("[ note     ] %s left out: %s\n", type.name, whyNot.c_str());
                continue;
            }
            // A serial line opens once: one text for it.
            int texts = type.serial ? 1 : textsPerLink;
            // Cells use texts of their own, so that cell and family links do not meet at open.
            int first = type.cell ? 100 : 0;
            for (int v = 0; v < texts; ++v) links_.add(&type, peer.get(), first + v);
            peers_.push_back(std::move(peer));
        }
    }

    void closeEverything() {
        for (size_t i = 0; i < links_.size(); ++i) {
            PlcHandle handle = links_.takeForClose(i);
            if (handle >= 0) {
                EXPECT_EQ(links_.slot(i).type->close(handle), PLC_OK) << links_.slot(i).address;
            }
        }
    }

    void expectRegistriesEmptyAndAtRest() {
        const char* names[] = {"fx", "fx5u", "siemens", "cell"};
        HandleRegistry* registries[] = {&fxRegistry, &fx5uRegistry, &siemensRegistry, &cellRegistry};
        for (int r = 0; r < 4; ++r) {
            std::string why;
            EXPECT_TRUE(plc_links::registryAtRest(registries[r], &why)) << names[r] << ": " << why;
            EXPECT_EQ(plc_links::registeredCount(registries[r]), 0u) << names[r];
        }
    }

    void TearDown() override {
        for (auto& peer : peers_) peer->stop();
    }

    std::vector<std::unique_ptr<PeerPlc>> peers_;
    SharedLinks links_;
};

TEST_F(Stress, OpenCloseAndExchangeOnSharedHandlesOfEveryRegistry) {
    serve({"Fx5u", "FxTcp", "FxSerial", "Siemens", "CellFx5u", "CellFxTcp", "CellSiemens"}, 3);
    ASSERT_GE(links_.size(), 12u);
    Tally tally;
    int64_t until = nowMs() + kStressMs;
    std::vector<std::thread> workers;
    std::vector<int64_t> endedAt(kWorkers, 0);
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            worker(links_, tally, 1000u + static_cast<unsigned>(w), until);
            endedAt[w] = nowMs();
        });
    }
    for (auto& t : workers) t.join();
    for (int w = 0; w < kWorkers; ++w) EXPECT_LT(endedAt[w] - until, kStragglerMs) << "worker " << w << " hung";
    closeEverything();

    for (const std::string& odd : tally.oddities) ADD_FAILURE() << odd;
    std::printf("[ stress   ] %d opens, %d closes, %d exchanges done, %d ended by a close, %d on a reused handle\n",
                tally.opens.load(), tally.closes.load(), tally.exchangesOk.load(), tally.exchangesEnded.load(),
                tally.exchangesOnReusedHandles.load());
    EXPECT_GT(tally.opens.load(), 50);
    EXPECT_GT(tally.closes.load(), 20);
    EXPECT_GT(tally.exchangesOk.load(), 100);
    // Rare: it takes a close in the middle of an answer and an open at once after.
    EXPECT_LE(tally.lateAnswerRefusals.load(), tally.opens.load() / 100) << "serial greetings refused";
    expectRegistriesEmptyAndAtRest();
}

// One link per kind, many threads exchanging on it while one thread closes
// and reopens it as fast as it can.
TEST_F(Stress, ExchangesOnALinkThatIsClosedAndReopenedAllTheTime) {
    serve({"Fx5u", "FxTcp", "Siemens", "CellFx5u", "CellSiemens"}, 1);
    ASSERT_EQ(links_.size(), 5u);
    Tally tally;
    // A slow host (Wine on two busy cores) gets more time for its cycles, up to a cap.
    const int kMinCycles = 6;
    int64_t until = nowMs() + kStressMs;
    int64_t cap = until + 4 * kStressMs;
    std::atomic<int> cycles{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (nowMs() < cap && (nowMs() < until || cycles.load() < kMinCycles)) {
            for (size_t i = 0; i < links_.size(); ++i) {
                const Slot& slot = links_.slot(i);
                PlcHandle handle = -1;
                PlcResult result = slot.type->open(&handle, slot.address.c_str());
                if (result != PLC_OK)
                    tally.odd(std::string(slot.type->name) + " reopen gave " + std::to_string(result));
                if (result == PLC_OK) links_.opened(i, handle);
                // Open long enough for the exchanges to meet it, on a slow system too.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                handle = links_.takeForClose(i);
                result = slot.type->close(handle);
                if (result != PLC_OK) tally.odd(std::string(slot.type->name) + " close gave " + std::to_string(result));
            }
            ++cycles;
        }
        stop = true;
    });
    for (int w = 0; w < kWorkers - 1; ++w) {
        threads.emplace_back([&, w] {
            int n = w;
            while (!stop.load()) {
                size_t i = static_cast<size_t>(n) % links_.size();
                int closes = 0;
                PlcHandle handle = links_.handleOf(i, &closes);
                ++n;
                if (handle < 0) continue;
                tallyExchange(links_, i, closes, exchangeOn(*links_.slot(i).type, handle, n), tally);
            }
        });
    }
    for (auto& t : threads) t.join();
    closeEverything();
    for (const std::string& odd : tally.oddities) ADD_FAILURE() << odd;
    std::printf("[ stress   ] %d open/close cycles, %d exchanges done, %d ended by a close, %d on a reused handle\n",
                cycles.load(), tally.exchangesOk.load(), tally.exchangesEnded.load(),
                tally.exchangesOnReusedHandles.load());
    EXPECT_GE(cycles.load(), kMinCycles);
    EXPECT_GT(tally.exchangesOk.load(), 20);
    EXPECT_GT(tally.exchangesEnded.load(), 0) << "no exchange met a close";
    expectRegistriesEmptyAndAtRest();
}

}  // namespace
