// Closing a handle while other threads use it, for every kind of link: the
// exchanges inside end promptly, no record or descriptor is used after it was
// released, and concurrent closes and opens of one link are serialised.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "descriptor_watch.h"
#include "family_traces.h"
#include "fault_sweep.h"
#include "link_helpers.h"
#include "log.h"
#include "platform_override.h"
#include "plc_links.h"
#include "tests/support/library_records.h"
#include "trace_capture.h"
#include "transport.h"

namespace plc_links {
namespace {

// Far below the 3000 ms an exchange with a silent PLC would last.
const int64_t kPromptMs = 1000;
const int kThreadsInside = 3;

// Releases every waiting thread at once.
class StartLine {
public:
    explicit StartLine(int parties) : parties_(parties) {}
    void arriveAndWait() {
        ++arrived_;
        while (arrived_.load() < parties_) std::this_thread::yield();
    }

private:
    const int parties_;
    std::atomic<int> arrived_{0};
};

size_t bytesHandledBy(std::initializer_list<PeerPlc*> peers) {
    size_t handled = 0;
    for (PeerPlc* peer : peers) handled += peer->sim().bytesHandled();
    return handled;
}

// What the library sent to some peers against what they handled since.
class PeersCatchUp {
public:
    explicit PeersCatchUp(std::initializer_list<PeerPlc*> peers) : peers_(peers), before_(bytesHandledBy(peers)) {}

    // Until the peers have handled every byte the library sent, bounded: a
    // request that a close cut short must meet its PLC while it is still
    // silent, or its answer would meet the next link on the same line. A
    // serial close purges what the port has not sent yet, so there the count
    // may stay short; what never came is written off.
    bool wait() {
        for (int i = 0; i < kAnswerDeadlineMs && !caughtUp(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (caughtUp()) return true;
        lost_ = static_cast<int64_t>(sent_.total()) - handledSince();
        return false;
    }

private:
    int64_t handledSince() const {
        size_t handled = 0;
        for (PeerPlc* peer : peers_) handled += peer->sim().bytesHandled();
        return static_cast<int64_t>(handled - before_);
    }
    bool caughtUp() const { return handledSince() + lost_ >= static_cast<int64_t>(sent_.total()); }

    std::vector<PeerPlc*> peers_;
    size_t before_;
    int64_t lost_ = 0;
    SentBytes sent_;
};

bool endedByTheClose(PlcResult result) { return result == PLC_DISCONNECTED || result == PLC_INVALID_HANDLE; }

bool connectionsReach(const plcsim::Simulator& sim, size_t count) {
    for (int i = 0; i < 2000 && sim.connectionCount() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sim.connectionCount() >= count;
}

// Sees the threads that sleep on a condition of the library, each on its own.
class SleeperWatch {
public:
    SleeperWatch() {
        realWait_ = override_.original().condWait;
        override_.ops().condWait = wait;
    }
    ~SleeperWatch() {
        override_.ops().condWait = realWait_;
        std::lock_guard<std::mutex> guard(mutex_);
        sleeping_.clear();
    }
    // Until `count` threads sleep at once; false after 10 s.
    bool reach(size_t count) const {
        for (int i = 0; i < 10000 && sleeping() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return sleeping() >= count;
    }

private:
    static size_t sleeping() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleeping_.size();
    }
    static void wait(PlatformCond* cond, PlatformLock* lock) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            sleeping_.insert(cond);
        }
        realWait_(cond, lock);
        std::lock_guard<std::mutex> guard(mutex_);
        sleeping_.erase(cond);
    }

    PlatformOverride override_;
    static std::mutex mutex_;
    static std::set<PlatformCond*> sleeping_;
    static void (*realWait_)(PlatformCond*, PlatformLock*);
};
std::mutex SleeperWatch::mutex_;
std::set<PlatformCond*> SleeperWatch::sleeping_;
void (*SleeperWatch::realWait_)(PlatformCond*, PlatformLock*) = nullptr;

// The first word of the family's trace lines ("mitsubishiFX5U").
// The family is the row of the family table that holds the link's records.
std::string traceFamilyOf(const LinkType& type) {
    for (size_t i = 0; i < kPlcFamilyCount; ++i) {
        const PlcFamily& family = *kPlcFamilies[i];
        if (family.links.registry != type.familyRegistry) continue;
        std::string line = traceLinesOf(family.cell.type)->sendLine;
        return line.substr(0, line.find(' '));
    }
    ADD_FAILURE() << type.name << ": no row of the family table holds its links";
    return "";
}

class SafeClose : public ::testing::TestWithParam<LinkType> {
protected:
    void SetUp() override {
        peer_ = std::make_unique<PeerPlc>(type());
        std::string whyNot;
        if (!peer_->start(&whyNot)) GTEST_SKIP() << whyNot;
    }
    void TearDown() override {
        if (peer_) peer_->stop();
    }
    const LinkType& type() const { return GetParam(); }

    PlcHandle openLink(PeerPlc& peer, int variant = 0) {
        PlcHandle handle = -1;
        PlcResult result = type().open(&handle, peer.address(variant).c_str());
        EXPECT_EQ(result, PLC_OK) << peer.address(variant);
        return handle;
    }

    // One of the link's exchanges, chosen by n, so that every kind of request is inside.
    PlcResult exchange(PlcHandle handle, int n, int bit = 5) {
        char text[kTextSize] = {};
        int32_t value = 0;
        switch (n % 4) {
            case 0:
                return type().setM(handle, bit, 1);
            case 1:
                return type().getM(handle, text);
            case 2:
                if (type().getD) return type().getD(handle, 3, &value);
                return type().setM(handle, bit, 0);
            default:
                return type().sendString(handle, type().rawText);
        }
    }

    std::unique_ptr<PeerPlc> peer_;
};

TEST_P(SafeClose, CloseEndsTheExchangesInsidePromptly) {
    DescriptorWatch watch;
    PlcHandle handle = openLink(*peer_);
    ASSERT_FALSE(HasFailure());
    peer_->setSilent(true);
    peer_->sim().clearRecords();

    struct Outcome {
        std::vector<PlcResult> results;
        int64_t endedAt = 0;
    };
    std::vector<Outcome> outcomes(kThreadsInside);
    std::vector<std::thread> users;
    for (int t = 0; t < kThreadsInside; ++t) {
        users.emplace_back([&, t] {
            // Until the handle is gone; bounded in case it never goes.
            for (int i = 0; i < 20; ++i) {
                PlcResult result = exchange(handle, t + i);
                outcomes[t].results.push_back(result);
                if (result == PLC_INVALID_HANDLE) break;
            }
            outcomes[t].endedAt = nowMs();
        });
    }
    // One request is with the PLC, the others wait for the link.
    EXPECT_TRUE(peer_->sim().waitForRequests(1, kAnswerDeadlineMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    int64_t closeStart = nowMs();
    EXPECT_EQ(type().close(handle), PLC_OK);
    int64_t closeMs = nowMs() - closeStart;
    for (auto& user : users) user.join();

    EXPECT_LT(closeMs, kPromptMs) << "close waited for the exchanges";
    for (int t = 0; t < kThreadsInside; ++t) {
        EXPECT_LT(outcomes[t].endedAt - closeStart, kPromptMs) << "thread " << t;
        for (PlcResult result : outcomes[t].results) {
            EXPECT_TRUE(endedByTheClose(result)) << "thread " << t << " got " << result;
        }
        EXPECT_EQ(outcomes[t].results.back(), PLC_INVALID_HANDLE) << "thread " << t;
    }
    EXPECT_EQ(recordOf(type().registry, handle), nullptr);
    EXPECT_EQ(recordOf(type().familyRegistry, handle), nullptr);
    std::string why;
    EXPECT_TRUE(registryAtRest(type().registry, &why)) << why;
    for (const std::string& violation : watch.violations()) ADD_FAILURE() << violation;
}

// The threads queued for a link that is closed sent nothing: they leave with
// PLC_INVALID_HANDLE, as a call after the close would, and no trace, so that a
// worker does not reopen a link closed on purpose. The exchange on the wire
// ends with the close's disconnection and its own trace.
TEST_P(SafeClose, ThreadsQueuedForTheLinkLeaveWithInvalidHandle) {
    const int kQueued = 4;
    PlcHandle handle = openLink(*peer_);
    ASSERT_FALSE(HasFailure());
    // The PLC reads the request and never answers. (A PLC that answers late
    // but reads nothing meanwhile would keep a Winsock exchange past the close:
    // there only the peer's end of the connection wakes a blocked receive.)
    peer_->setSilent(true);
    peer_->sim().clearRecords();
    TraceCapture trace(traceFamilyOf(type()), TraceCapture::Output::LogFiles);
    SleeperWatch sleepers;

    PlcResult onTheWire = PLC_OK;
    std::thread holder([&] { onTheWire = type().setM(handle, 5, 1); });
    bool sent = peer_->sim().waitForRequests(1, kAnswerDeadlineMs);
    std::vector<PlcResult> queued(kQueued, PLC_OK);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kQueued; ++i) {
        waiters.emplace_back([&, i] { queued[static_cast<size_t>(i)] = type().setM(handle, 6 + i, 1); });
    }
    bool allQueued = sleepers.reach(kQueued);
    EXPECT_EQ(type().close(handle), PLC_OK);
    holder.join();
    for (auto& waiter : waiters) waiter.join();
    trace.finish();

    ASSERT_TRUE(sent) << "the first request never reached the PLC";
    ASSERT_TRUE(allQueued) << "the other threads never queued for the link";
    EXPECT_EQ(onTheWire, PLC_DISCONNECTED);
    for (int i = 0; i < kQueued; ++i) EXPECT_EQ(queued[static_cast<size_t>(i)], PLC_INVALID_HANDLE) << "thread " << i;
    std::vector<TracePair> pairs = trace.pairs();
    ASSERT_EQ(pairs.size(), 1u) << "only the exchange on the wire is traced";
    EXPECT_EQ(pairs[0].result, PLC_DISCONNECTED);
    EXPECT_EQ(peer_->sim().requestCount(), 1u) << "a queued request went out";
}

TEST_P(SafeClose, ReleasedDescriptorNeverCarriesTheOldLinksBytes) {
    PeerPlc other(type());
    PeerPlc reference(type());
    std::string whyNot;
    if (!other.start(&whyNot) || !reference.start(&whyNot)) GTEST_SKIP() << whyNot;

    // What a fresh link sends for one write of M7.
    PlcHandle ref = openLink(reference);
    ASSERT_EQ(type().setM(ref, 7, 1), PLC_OK);
    ASSERT_EQ(type().close(ref), PLC_OK);
    reference.stop();
    plcsim::Bytes expected = reference.sim().receivedBytes();

    DescriptorWatch watch;
    PeersCatchUp catchUp({peer_.get(), &other});
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (!catchUp.wait()) {
            EXPECT_TRUE(type().serial) << "the peers never handled what the library sent";
        }
        peer_->setSilent(false);
        PlcHandle first = openLink(*peer_, round);
        ASSERT_FALSE(HasFailure());
        peer_->setSilent(true);
        peer_->sim().clearRecords();
        std::vector<PlcResult> results;
        std::thread user([&] {
            for (int i = 0; i < 20; ++i) {
                PlcResult result = type().setM(first, 5, 1);
                results.push_back(result);
                if (result == PLC_INVALID_HANDLE) break;
            }
        });
        EXPECT_TRUE(peer_->sim().waitForRequests(1, kAnswerDeadlineMs));
        EXPECT_EQ(type().close(first), PLC_OK);
        user.join();
        for (PlcResult result : results) EXPECT_TRUE(endedByTheClose(result)) << result;

        // The next link most likely gets the same descriptor.
        other.sim().clearRecords();
        PlcHandle second = openLink(other);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(type().setM(second, 7, 1), PLC_OK);
        EXPECT_EQ(type().close(second), PLC_OK);
        EXPECT_EQ(plcsim::toHex(other.sim().receivedBytes()), plcsim::toHex(expected))
            << (second == first ? "same handle" : "another handle");
    }
    for (const std::string& violation : watch.violations()) ADD_FAILURE() << violation;
}

TEST_P(SafeClose, TwoClosesAtOnceGiveOneOkAndOneInvalidHandle) {
    DescriptorWatch watch;
    PeersCatchUp catchUp({peer_.get()});
    size_t before = registeredCount(type().registry);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every third round with an exchange inside.
        bool busy = round % 3 == 2;
        if (!catchUp.wait()) {
            EXPECT_TRUE(type().serial) << "the peer never handled what the library sent";
        }
        peer_->setSilent(false);
        PlcHandle handle = openLink(*peer_, round);
        ASSERT_FALSE(HasFailure());
        std::thread user;
        PlcResult userResult = PLC_OK;
        if (busy) {
            peer_->setSilent(true);
            peer_->sim().clearRecords();
            user = std::thread([&] { userResult = type().setM(handle, 5, 1); });
            EXPECT_TRUE(peer_->sim().waitForRequests(1, kAnswerDeadlineMs));
        }
        StartLine start(2);
        PlcResult results[2] = {PLC_FAILED, PLC_FAILED};
        std::thread closers[2];
        int64_t closeStart = nowMs();
        for (int c = 0; c < 2; ++c) {
            closers[c] = std::thread([&, c] {
                start.arriveAndWait();
                results[c] = type().close(handle);
            });
        }
        for (auto& closer : closers) closer.join();
        if (user.joinable()) user.join();
        EXPECT_LT(nowMs() - closeStart, kPromptMs);
        std::sort(results, results + 2);
        EXPECT_EQ(results[0], PLC_OK);
        EXPECT_EQ(results[1], PLC_INVALID_HANDLE);
        if (busy) {
            EXPECT_TRUE(endedByTheClose(userResult)) << userResult;
        }
        EXPECT_EQ(registeredCount(type().registry), before);
    }
    for (const std::string& violation : watch.violations()) ADD_FAILURE() << violation;
}

TEST_P(SafeClose, TwoOpensOfANewAddressAtOnceGiveOneLink) {
    size_t before = registeredCount(type().registry);
    size_t familyBefore = registeredCount(type().familyRegistry);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string address = peer_->address(round);
        size_t connections = peer_->sim().connectionCount();
        StartLine start(2);
        PlcHandle handles[2] = {-1, -1};
        PlcResult results[2] = {PLC_FAILED, PLC_FAILED};
        std::thread openers[2];
        for (int o = 0; o < 2; ++o) {
            openers[o] = std::thread([&, o] {
                start.arriveAndWait();
                results[o] = type().open(&handles[o], address.c_str());
            });
        }
        for (auto& opener : openers) opener.join();
        int opened = results[0] == PLC_OK ? 0 : 1;
        EXPECT_EQ(results[opened], PLC_OK);
        EXPECT_EQ(results[1 - opened], PLC_ALREADY_OPEN);
        EXPECT_EQ(handles[0], handles[1]);
        EXPECT_EQ(registeredCount(type().registry), before + 1);
        EXPECT_EQ(registeredCount(type().familyRegistry), familyBefore + 1);
        if (!type().serial) {
            // The simulator counts a connection when it accepts it, a little after the connect.
            EXPECT_TRUE(connectionsReach(peer_->sim(), connections + 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(peer_->sim().connectionCount(), connections + 1);
        }
        EXPECT_EQ(type().setM(handles[opened], 4, 1), PLC_OK);
        EXPECT_EQ(type().close(handles[opened]), PLC_OK);
        EXPECT_EQ(registeredCount(type().registry), before);
    }
}

// With nobody else on the link, close runs the plain sequence: no wake-up, no wait.
TEST_P(SafeClose, CloseWithNobodyInsideRunsThePlainSequence) {
    PlcHandle handle = openLink(*peer_);
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> calls;
    {
        fault_sweep::Injector injector;
        injector.beginRun();
        injector.record(true);
        EXPECT_EQ(type().close(handle), PLC_OK);
        for (const fault_sweep::RecordedCall& call : injector.recorded()) calls.push_back(call.name);
        injector.record(false);
        fault_sweep::Leftovers left = injector.endRun();
        EXPECT_EQ(left.locksHeld, 0u);
    }
    std::vector<std::string> expected;
    if (type().serial) {
        expected = {"serialPurge", "serialCancelIo", "serialClose", "lockDelete", "release"};
    } else {
        expected = {"socketClose", "lockDelete", "release"};
    }
    if (type().cell) expected.push_back("release");
    EXPECT_EQ(calls, expected);

    std::vector<std::string> again;
    {
        fault_sweep::Injector injector;
        injector.beginRun();
        injector.record(true);
        EXPECT_EQ(type().close(handle), PLC_INVALID_HANDLE);
        for (const fault_sweep::RecordedCall& call : injector.recorded()) again.push_back(call.name);
        injector.endRun();
    }
    EXPECT_TRUE(again.empty()) << again.front();
}

#if !defined(_WIN32)
// A close that fails after it released the descriptor, as close(2) does with
// EINTR or EIO: the real close runs, then the failure is reported.
struct ReleasingClose {
    static inline PlatformOps real;
    static int socketClose(PlatformSocket sock) {
        real.socketClose(sock);
        real.setSocketLastError(PLATFORM_WSAEINTR);
        return -1;
    }
    static int serialClose(PlatformHandle port) {
        real.serialClose(port);
        real.setLastSystemError(PLATFORM_ERROR_IO_DEVICE);
        return 0;
    }
    explicit ReleasingClose(PlatformOverride& override) {
        real = override.original();
        override.ops().socketClose = socketClose;
        override.ops().serialClose = serialClose;
    }
};

// Counts the closes the library asks of the system, and makes each.
struct CountingClose {
    static inline PlatformOps real;
    static inline std::atomic<int> closes{0};
    static int socketClose(PlatformSocket sock) {
        ++closes;
        return real.socketClose(sock);
    }
    static int serialClose(PlatformHandle port) {
        ++closes;
        return real.serialClose(port);
    }
    explicit CountingClose(PlatformOverride& override) {
        real = override.original();
        closes = 0;
        override.ops().socketClose = socketClose;
        override.ops().serialClose = serialClose;
    }
};

// A TCP link of a family other than the one of `type`: its handle may equal
// one of type's without naming the same record.
const LinkType& otherFamilyLink(const LinkType& type) {
    for (const LinkType& other : allLinkTypes()) {
        if (!other.serial && !other.cell && other.familyRegistry != type.familyRegistry) return other;
    }
    return type;
}
#endif

// On POSIX a close that reports a failure has still released the descriptor,
// and the system may hand its number out again at once: the record goes (the
// result still tells of the failure), and a retry closes nothing, least of
// all the descriptor of a link opened since.
TEST_P(SafeClose, FailedCloseThatReleasedTheDescriptorLeavesNothingToCloseTwice) {
#if defined(_WIN32)
    GTEST_SKIP() << "a failed CloseHandle or closesocket keeps the handle open, and the record for a retry";
#else
    const LinkType& later = otherFamilyLink(type());
    PeerPlc laterPeer(later);
    std::string whyNot;
    ASSERT_TRUE(laterPeer.start(&whyNot)) << whyNot;
    PlcHandle handle = openLink(*peer_);
    ASSERT_FALSE(HasFailure());
    {
        PlatformOverride override;
        ReleasingClose releasing(override);
        EXPECT_EQ(type().close(handle), PLC_SYSTEM_ERROR);
    }
    EXPECT_EQ(recordOf(type().registry, handle), nullptr);
    EXPECT_EQ(recordOf(type().familyRegistry, handle), nullptr);

    // The next link most likely takes the released number; if it does not,
    // the host does, unless a peer's thread took it first (that one may close
    // it at any time, so only the close count below speaks for it).
    PlcHandle laterHandle = -1;
    ASSERT_EQ(later.open(&laterHandle, laterPeer.address().c_str()), PLC_OK);
    int hostFd = laterHandle == handle ? -1 : fcntl(STDERR_FILENO, F_DUPFD, handle);
    bool numberIsOurs = laterHandle == handle || hostFd == handle;

    {
        PlatformOverride override;
        CountingClose counting(override);
        EXPECT_EQ(type().close(handle), PLC_INVALID_HANDLE);
        EXPECT_EQ(CountingClose::closes.load(), 0) << "the retry closed a descriptor";
    }
    if (numberIsOurs) {
        EXPECT_NE(fcntl(handle, F_GETFD), -1)
            << (laterHandle == handle ? "the later link's" : "the host's") << " descriptor was closed by the retry";
    }
    EXPECT_EQ(later.setM(laterHandle, 7, 1), PLC_OK);
    EXPECT_EQ(later.close(laterHandle), PLC_OK);
    if (hostFd >= 0) close(hostFd);
    laterPeer.stop();
#endif
}

INSTANTIATE_TEST_SUITE_P(EveryLink, SafeClose, ::testing::ValuesIn(allLinkTypes()),
                         [](const ::testing::TestParamInfo<LinkType>& info) { return linkTypeName(info.param); });

// Threads share a link in turn: a call made while another thread polls a
// silent PLC is the next request on the link, before the poller's next one.
TEST(LinkTurns, ACallBehindAPollerOfASilentLinkIsTheNextRequest) {
    const LinkType& fx5u = allLinkTypes()[0];
    ASSERT_STREQ(fx5u.name, "Fx5u");
    PeerPlc peer(fx5u);
    std::string whyNot;
    ASSERT_TRUE(peer.start(&whyNot)) << whyNot;
    PlcHandle handle = -1;
    ASSERT_EQ(fx5u.open(&handle, peer.address().c_str()), PLC_OK);
    peer.setSilent(true);
    const int kPolledBit = 5, kCalledBit = 6;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        for (int i = 0; i < 4 && !stop; ++i) fx5u.setM(handle, kPolledBit, 1);
    });
    ASSERT_TRUE(peer.sim().waitForRequests(1, kAnswerDeadlineMs));
    EXPECT_EQ(fx5u.setM(handle, kCalledBit, 1), PLC_TIMEOUT);
    EXPECT_TRUE(peer.sim().waitForRequests(2, kAnswerDeadlineMs));
    stop = true;
    EXPECT_EQ(fx5u.close(handle), PLC_OK);  // wakes the poller
    poller.join();
    std::vector<plcsim::Bytes> requests = peer.sim().requests();
    ASSERT_GE(requests.size(), 2u);
    // Write Single Coil: the coil address ends at byte 9.
    ASSERT_GE(requests[1].size(), 10u);
    EXPECT_EQ(requests[0][9], kPolledBit);
    EXPECT_EQ(requests[1][9], kCalledBit) << "the poller took the link again first";
}

// The open of an FX link closes it again when the greeting fails. When another
// thread closed the link meanwhile and the system handed its descriptor to a
// new link, that close must not reach the new link.
TEST(FxOpenGreeting, FailedGreetingClosesOnlyTheLinkItOpened) {
    const LinkType& fxTcp = allLinkTypes()[1];
    ASSERT_STREQ(fxTcp.name, "FxTcp");
    PeerPlc silent(fxTcp), other(fxTcp);
    std::string whyNot;
    ASSERT_TRUE(silent.start(&whyNot) && other.start(&whyNot)) << whyNot;
    silent.setSilent(true);

    DescriptorWatch watch;
    std::atomic<bool> closerDone{false};
    std::atomic<bool> needNewer{false};
    std::atomic<bool> newerOpened{false};
    bool traced = false;  // the opening thread's own
    // After its greeting failed, each time the open goes to the registry: once
    // the other close has finished, let a new link take the freed descriptor first.
    watch.onLockEnter([&](PlatformLock* lock) {
        if (lock == &logState.logLock) traced = true;
        if (!traced || lock != &fxRegistry.lock || needNewer) return;
        if (!waitFor(closerDone, 300)) return;
        needNewer = true;
        waitFor(newerOpened, kAnswerDeadlineMs);
    });

    PlcResult openResult = PLC_OK;
    PlcHandle opened = -1;
    std::atomic<bool> openerDone{false};
    std::thread opener([&] {
        DescriptorWatch::markThread(true);
        openResult = mitsubishiPlc_open(&opened, silent.address().c_str());
        DescriptorWatch::markThread(false);
        openerDone = true;
    });
    // (Threads are running: no assertion may leave before they are joined.)
    EXPECT_TRUE(silent.sim().waitForRequests(1, kAnswerDeadlineMs));
    PlcHandle greeting = -1;
    EXPECT_EQ(mitsubishiPlc_open(&greeting, silent.address().c_str()), PLC_ALREADY_OPEN);
    PlcResult closeResult = PLC_FAILED;
    std::thread closer([&] {
        closeResult = mitsubishiPlc_close(greeting);
        closerDone = true;
    });
    for (int i = 0; i < 10000 && !needNewer && !openerDone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool metTheRace = needNewer.load();
    // With the descriptor free, the next link most likely gets it.
    PlcHandle newer = -1;
    if (metTheRace) {
        EXPECT_EQ(mitsubishiPlc_open(&newer, other.address().c_str()), PLC_OK);
    }
    newerOpened = true;
    opener.join();
    closer.join();
    if (!metTheRace) {
        EXPECT_EQ(mitsubishiPlc_open(&newer, other.address().c_str()), PLC_OK);
    }

    EXPECT_EQ(closeResult, PLC_OK);
    EXPECT_TRUE(endedByTheClose(openResult)) << openResult;
    EXPECT_EQ(opened, -1);
    EXPECT_EQ(mitsubishiPlc_setM(newer, 3, 1), PLC_OK) << "the new link was closed by another open";
    EXPECT_EQ(mitsubishiPlc_close(newer), PLC_OK);
    EXPECT_EQ(registeredCount(&fxRegistry), 0u);
    for (const std::string& violation : watch.violations()) ADD_FAILURE() << violation;
    if (metTheRace) {
        std::printf("[ note     ] the new link %s the freed descriptor\n", newer == greeting ? "took" : "did not take");
    }
}

// A cell operation that found its cell before the cell was closed must not
// reach a link that was opened through the family afterwards and received
// the same handle.
TEST(CellOperation, NeverReachesALinkOpenedAfterItsCellClosed) {
    const LinkType& fx5u = allLinkTypes()[0];
    ASSERT_STREQ(fx5u.name, "Fx5u");
    PeerPlc cellPeer(fx5u), directPeer(fx5u);
    std::string whyNot;
    ASSERT_TRUE(cellPeer.start(&whyNot) && directPeer.start(&whyNot)) << whyNot;

    PlcHandle cell = -1;
    ASSERT_EQ(quelvoPlc_open(&cell, PLC_TYPE_MITSUBISHI_FX5U, cellPeer.address().c_str()), PLC_OK);

    DescriptorWatch watch;
    std::atomic<bool> closerDone{false};
    std::atomic<bool> needDirect{false};
    std::atomic<bool> directOpened{false};
    std::atomic<bool> looked{false};
    // The operation's first step into the family, its lookup: once the cell's
    // close has finished, let a direct link take the freed descriptor first.
    watch.onLockEnter([&](PlatformLock* lock) {
        if (!isLookupLock(&fx5uRegistry, lock) || looked) return;
        looked = true;
        if (!waitFor(closerDone, 300)) return;
        needDirect = true;
        waitFor(directOpened, kAnswerDeadlineMs);
    });
    PlcResult opResult = PLC_OK;
    std::atomic<bool> operationDone{false};
    std::thread operation([&] {
        DescriptorWatch::markThread(true);
        opResult = quelvoPlc_openDoor(cell);
        DescriptorWatch::markThread(false);
        operationDone = true;
    });
    for (int i = 0; i < 10000 && !looked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(looked.load());
    PlcResult closeResult = PLC_FAILED;
    std::thread closer([&] {
        closeResult = quelvoPlc_close(cell);
        closerDone = true;
    });
    for (int i = 0; i < 10000 && !needDirect && !operationDone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PlcHandle direct = -1;
    if (needDirect) {
        EXPECT_EQ(mitsubishiFX5UPlc_open(&direct, directPeer.address().c_str()), PLC_OK);
        directPeer.sim().clearRecords();
    }
    directOpened = true;
    operation.join();
    closer.join();
    EXPECT_EQ(closeResult, PLC_OK);
    if (direct >= 0) {
        // Before the close it would have reached the cell's PLC; after it, nothing.
        EXPECT_EQ(directPeer.sim().requestCount(), 0u) << "the door command went to a link that is no cell";
        EXPECT_EQ(mitsubishiFX5UPlc_close(direct), PLC_OK);
    }
    EXPECT_TRUE(opResult == PLC_OK || endedByTheClose(opResult)) << opResult;
    EXPECT_EQ(registeredCount(&cellRegistry), 0u);
    EXPECT_EQ(registeredCount(&fx5uRegistry), 0u);
    for (const std::string& violation : watch.violations()) ADD_FAILURE() << violation;
}

// A cell open whose cell record cannot be had closes the family link it
// opened. When another thread closed that link meanwhile and the system
// handed its descriptor to a new link, that close must not reach the new link.
TEST(CellOpen, FailedCellRecordClosesOnlyTheFamilyLinkItOpened) {
    const LinkType& fx5u = allLinkTypes()[0];
    ASSERT_STREQ(fx5u.name, "Fx5u");
    PeerPlc cellPeer(fx5u), directPeer(fx5u);
    std::string whyNot;
    ASSERT_TRUE(cellPeer.start(&whyNot) && directPeer.start(&whyNot)) << whyNot;

    fault_sweep::Injector injector;
    DescriptorWatch watch;
    std::atomic<bool> parked{false};
    std::atomic<bool> resume{false};
    // After the cell record was refused, the open's first step back into the family.
    watch.onLockEnter([&](PlatformLock* lock) {
        if (lock != &fx5uRegistry.lock || parked || !injector.fault()) return;
        parked = true;
        waitFor(resume, kAnswerDeadlineMs);
    });
    PlcResult openResult = PLC_OK;
    PlcHandle cell = -1;
    std::thread opener([&] {
        DescriptorWatch::markThread(true);
        injector.beginRun();
        injector.armOnly(fault_sweep::Call::Allocate, 2);  // the family record, then the cell record
        openResult = quelvoPlc_open(&cell, PLC_TYPE_MITSUBISHI_FX5U, cellPeer.address().c_str());
        injector.disarm();
        injector.endRun();
        DescriptorWatch::markThread(false);
    });
    bool metTheRace = waitFor(parked, kAnswerDeadlineMs);
    PlcHandle direct = -1;
    PlcHandle familyLink = -1;
    if (metTheRace) {
        // Another thread of the host reaches the family link by its address and closes it.
        EXPECT_EQ(mitsubishiFX5UPlc_open(&familyLink, cellPeer.address().c_str()), PLC_ALREADY_OPEN);
        EXPECT_EQ(mitsubishiFX5UPlc_close(familyLink), PLC_OK);
        EXPECT_EQ(mitsubishiFX5UPlc_open(&direct, directPeer.address().c_str()), PLC_OK);
    }
    resume = true;
    opener.join();
    ASSERT_TRUE(metTheRace) << "the cell open never went back to its family";
    EXPECT_EQ(openResult, PLC_SYSTEM_ERROR);
    EXPECT_EQ(mitsubishiFX5UPlc_setM(direct, 3, 1), PLC_OK) << "the new link was closed by the failed cell open";
    mitsubishiFX5UPlc_close(direct);
    EXPECT_EQ(registeredCount(&cellRegistry), 0u);
    EXPECT_EQ(registeredCount(&fx5uRegistry), 0u);
    for (const std::string& violation : watch.violations()) ADD_FAILURE() << violation;
    std::printf("[ note     ] the new link %s the freed descriptor\n", direct == familyLink ? "took" : "did not take");
}

}  // namespace
}  // namespace plc_links
