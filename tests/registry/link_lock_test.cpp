// The link lock: turns in the order the threads asked for them, a releasing
// thread queued behind the others, and a close that sends every waiter away.
#include "runtime/link_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/platform_override.h"

namespace {

// Sees every waiter arrive: each waits on a condition of its own.
struct WaitWatch {
    static std::mutex mutex;
    static std::set<PlatformCond*> waiting;
    static void (*realWait)(PlatformCond*, PlatformLock*);
    static void wait(PlatformCond* cond, PlatformLock* lock) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            waiting.insert(cond);
        }
        realWait(cond, lock);
    }
    static size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return waiting.size();
    }
    // Waits until `n` waiters have queued; false after 10 s.
    static bool reach(size_t n) {
        for (int i = 0; i < 10000 && count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count() >= n;
    }
};
std::mutex WaitWatch::mutex;
std::set<PlatformCond*> WaitWatch::waiting;
void (*WaitWatch::realWait)(PlatformCond*, PlatformLock*) = nullptr;

class LinkLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        WaitWatch::waiting.clear();
        WaitWatch::realWait = override_.original().condWait;
        override_.ops().condWait = WaitWatch::wait;
        ASSERT_EQ(linkLockInit(&lock_), 0);
    }
    void TearDown() override { linkLockDelete(&lock_); }

    // Starts `count` threads one after another, each queued before the next
    // starts; each runs `body` with its index.
    void queueThreads(int count, const std::function<void(int)>& body) {
        for (int i = 0; i < count; ++i) {
            size_t before = WaitWatch::count();
            threads_.emplace_back(body, i);
            ASSERT_TRUE(WaitWatch::reach(before + 1)) << "thread " << i << " never queued";
        }
    }
    void joinAll() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    // Eight waiters behind the caller's turn, and the caller back for another.
    void expectTurnsInOrder();

    PlatformOverride override_;
    LinkLock lock_;
    std::vector<std::thread> threads_;
};

// With one CPU the next waiter sleeps until its turn; with more it polls for
// the hand-over. The order is the same.
struct Processors {
    static int count;
    static int get() { return count; }
};
int Processors::count = 1;

TEST_F(LinkLockTest, TurnsGoInTheOrderAskedAndARepeatedCallerQueuesBehind) {
    for (int processors : {1, 4}) {
        SCOPED_TRACE(std::to_string(processors) + " CPUs");
        Processors::count = processors;
        override_.ops().processorCount = Processors::get;
        linkLockDelete(&lock_);
        ASSERT_EQ(linkLockInit(&lock_), 0);
        WaitWatch::waiting.clear();
        expectTurnsInOrder();
        if (HasFatalFailure()) return;
    }
}

void LinkLockTest::expectTurnsInOrder() {
    const int kWaiters = 8;
    const int kHolder = 100;
    std::vector<int> order;  // written only by the thread whose turn it is
    ASSERT_EQ(linkLockEnter(&lock_), LINK_TURN_TAKEN);
    queueThreads(kWaiters, [&](int i) {
        ASSERT_EQ(linkLockEnter(&lock_), LINK_TURN_TAKEN);
        order.push_back(i);
        linkLockLeave(&lock_);
    });
    // The holder asks again at once: a plain mutex would let it straight back in.
    linkLockLeave(&lock_);
    ASSERT_EQ(linkLockEnter(&lock_), LINK_TURN_TAKEN);
    order.push_back(kHolder);
    linkLockLeave(&lock_);
    joinAll();
    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    expected.push_back(kHolder);
    EXPECT_EQ(order, expected);
}

TEST_F(LinkLockTest, EndingTheWaitsSendsEveryWaiterAwayWhileTheHolderKeepsItsTurn) {
    const int kWaiters = 6;
    std::vector<std::promise<LinkTurnResult>> results(kWaiters);
    std::vector<std::future<LinkTurnResult>> ends;
    for (auto& p : results) ends.push_back(p.get_future());
    ASSERT_EQ(linkLockEnter(&lock_), LINK_TURN_TAKEN);
    queueThreads(kWaiters, [&](int i) {
        LinkTurnResult r = linkLockEnter(&lock_);
        if (r == LINK_TURN_TAKEN) linkLockLeave(&lock_);
        results[static_cast<size_t>(i)].set_value(r);
    });
    linkLockEndWaits(&lock_);
    // All of them leave while the holder still has its turn.
    for (int i = 0; i < kWaiters; ++i) {
        ASSERT_EQ(ends[static_cast<size_t>(i)].wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "waiter " << i << " still waits";
        EXPECT_EQ(ends[static_cast<size_t>(i)].get(), LINK_TURN_ENDED) << "waiter " << i;
    }
    joinAll();
    // Later callers queue as before (on stacks where the waiters' were).
    {
        std::lock_guard<std::mutex> guard(WaitWatch::mutex);
        WaitWatch::waiting.clear();
    }
    std::promise<LinkTurnResult> later;
    std::future<LinkTurnResult> laterEnd = later.get_future();
    queueThreads(1, [&](int) {
        LinkTurnResult r = linkLockEnter(&lock_);
        if (r == LINK_TURN_TAKEN) linkLockLeave(&lock_);
        later.set_value(r);
    });
    EXPECT_EQ(laterEnd.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "it did not wait";
    linkLockLeave(&lock_);
    EXPECT_EQ(laterEnd.get(), LINK_TURN_TAKEN);
    joinAll();
    EXPECT_EQ(linkLockEnter(&lock_), LINK_TURN_TAKEN);
    linkLockLeave(&lock_);
}

TEST_F(LinkLockTest, AWaitThatCannotBeSetUpFailsAndLeavesTheLockAsItWas) {
    ASSERT_EQ(linkLockEnter(&lock_), LINK_TURN_TAKEN);
    override_.ops().condInit = [](PlatformCond*) { return -1; };
    LinkTurnResult r = LINK_TURN_TAKEN;
    bool taken = true;
    PlcResult failure = PLC_OK;
    std::thread t([&] {
        r = linkLockEnter(&lock_);
        LinkTurn turn(&lock_);
        taken = turn.taken();
        failure = turn.failure();
    });
    t.join();
    EXPECT_EQ(r, LINK_TURN_FAILED);
    EXPECT_FALSE(taken);
    EXPECT_EQ(failure, PLC_SYSTEM_ERROR);
    override_.ops().condInit = override_.original().condInit;
    linkLockLeave(&lock_);
    LinkTurn turn(&lock_);
    EXPECT_TRUE(turn.taken());
}

}  // namespace
