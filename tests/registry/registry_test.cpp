// Registries: lookups, the duplicate rule, removal order, handles, and the
// use counting that keeps a record alive against a concurrent close.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/library_records.h"
#include "tests/support/platform_override.h"

namespace {

// Builds a record that no registry knows yet; a test lists it with listRecord. The address is
// copied without a length check, so the text and its terminator must fit the record's field.
CellLink* newCell(PlcHandle handle, const char* address) {
    CellLink* cell = static_cast<CellLink*>(allocateRecord(sizeof(CellLink)));
    cell->handle = handle;
    cell->type = PLC_TYPE_SIEMENS;
    strcpy(cell->address, address);
    return cell;
}

// Reads the slots from index 0 upwards, so the result shows the registry's order as well as its
// content. It takes no lock, so call it only while no other thread opens or closes links. The cast
// fits only a registry of cells.
std::vector<PlcHandle> handlesOf(HandleRegistry* registry) {
    std::vector<PlcHandle> out;
    for (uint32_t i = 0; i < registry->links->count; ++i) {
        out.push_back(static_cast<CellLink*>(recordAt(registry, i))->handle);
    }
    return out;
}

// The flag in the outcome, not the result code, decides the record's fate: with true closeLink
// removes it, with false the record stays listed and can be closed again.
CloseOutcome closeOk(void*) { return {PLC_OK, true}; }
CloseOutcome closeFails(void*) { return {PLC_SYSTEM_ERROR, false}; }
// With no wake-up callback in the second place, a close that meets a user waits until the user
// lets go by itself.
const LinkCloser kPlainCloser = {closeOk, nullptr, nullptr};

// Each test leaves the cell registry as it found it: empty.
class Registry : public ::testing::Test {
protected:
    // Slot 0 is the first record with its handle, so closing by that handle removes this very
    // record even when a later one shares the number. The loop ends because kPlainCloser reports
    // the object as released, which shortens the list on each pass.
    void TearDown() override {
        while (cellRegistry.links->count > 0) {
            closeLink(&cellRegistry, static_cast<CellLink*>(recordAt(&cellRegistry, 0))->handle, kPlainCloser);
        }
    }
};

TEST_F(Registry, StartsEmptyWithFourSlotsOfRecordAddresses) {
    for (HandleRegistry* registry : {&fxRegistry, &fx5uRegistry, &siemensRegistry, &cellRegistry}) {
        // Checked with ASSERT because the next lines read through the links pointer.
        ASSERT_TRUE(registry->ready);
        EXPECT_EQ(registry->links->count, 0u);
        EXPECT_EQ(registry->links->capacity, 4u);
        // The slots hold addresses, not the records themselves, so a record keeps its place in
        // memory when the list grows or closes a gap. Tests may therefore keep the pointers that
        // newCell gave them.
        EXPECT_EQ(registry->links->elemSize, sizeof(void*));
    }
}

TEST_F(Registry, RemovalKeepsTheOrderOfTheOthers) {
    for (PlcHandle h = 1; h <= 5; ++h) {
        ASSERT_TRUE(listRecord(&cellRegistry, newCell(h, ("10.0.0.1:" + std::to_string(h)).c_str())));
    }
    // The new capacity is a count of slots in 4096 bytes: 512 with pointers of 8 bytes, 1024 with
    // pointers of 4.
    EXPECT_EQ(cellRegistry.links->capacity, 4096u / sizeof(void*));  // grew at the fifth registration
    EXPECT_EQ(closeLink(&cellRegistry, 2, kPlainCloser), PLC_OK);
    // The gap is closed by moving the later records up. Filling it with the last record would give
    // 1, 5, 3, 4 and fail here.
    EXPECT_EQ(handlesOf(&cellRegistry), (std::vector<PlcHandle>{1, 3, 4, 5}));
    for (PlcHandle h : {1, 3, 4, 5}) EXPECT_NE(listedByHandle(&cellRegistry, h), nullptr) << h;
    EXPECT_EQ(listedByHandle(&cellRegistry, 2), nullptr);
}

// An address is looked up as text, not as a host and a port. "0502" is the same port number as
// "502" but another text, and the last two cases show that neither a shorter nor a longer text
// with the same beginning matches.
TEST_F(Registry, AddressesCompareExactly) {
    CellLink* first = newCell(7, "192.168.0.10:502");
    ASSERT_TRUE(listRecord(&cellRegistry, first));
    struct Case {
        const char* text;
        bool found;
    } cases[] = {
        {"192.168.0.10:502", true},
        {"192.168.0.10:0502", false},
        {"192.168.0.10:50", false},
        {"192.168.0.10:5020", false},
    };
    for (const Case& c : cases) EXPECT_EQ(listedByAddress(&cellRegistry, c.text) != nullptr, c.found) << c.text;

    ASSERT_TRUE(listRecord(&cellRegistry, newCell(8, "com3:9600")));
    EXPECT_EQ(listedByAddress(&cellRegistry, "COM3:9600"), nullptr);
    EXPECT_NE(listedByAddress(&cellRegistry, "com3:9600"), nullptr);
}

// The out value starts at -5, which no record here has, so a case that expects -5 shows that begin
// left it alone. Handle 0 in the third case must then come from the listed record. The last two
// cases sit on either side of the length limit: 31 characters pass, 32 are refused.
TEST_F(Registry, OpenReservationRefusesAndReportsTheExistingHandle) {
    ASSERT_TRUE(listRecord(&cellRegistry, newCell(0, "127.0.0.1:1")));  // handle 0 is ordinary
    struct Case {
        bool nullOut;
        const char* address;
        PlcResult result;
        PlcHandle handle;
    } cases[] = {
        {true, "127.0.0.1:2", PLC_INVALID_ARGUMENT, -5},
        {false, nullptr, PLC_INVALID_ARGUMENT, -5},
        {false, "127.0.0.1:1", PLC_ALREADY_OPEN, 0},
        {false, "1234567890123456789012345678901", PLC_OK, -5},                 // 31 characters
        {false, "12345678901234567890123456789012", PLC_INVALID_ARGUMENT, -5},  // 32
    };
    for (const Case& c : cases) {
        PlcHandle out = -5;
        // A new reservation for each case: one that begin granted ends with the pass,
        // unregistered, and so leaves no record behind, as the count after the loop confirms.
        OpenReservation reservation;
        EXPECT_EQ(reservation.begin(&cellRegistry, c.nullOut ? nullptr : &out, c.address), c.result)
            << (c.address ? c.address : "(null)");
        EXPECT_EQ(out, c.handle);
    }
    EXPECT_EQ(cellRegistry.links->count, 1u);
}

// One thread gets the reservation and the other seven wait inside begin until the record is
// registered, then receive its handle. Which thread wins is open, so the test counts results
// instead of naming a thread.
TEST_F(Registry, ConcurrentOpensOfOneAddressGiveOneRecord) {
    std::atomic<int> opened{0}, alreadyOpen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            OpenReservation reservation;
            PlcHandle out = -1;
            PlcResult r = reservation.begin(&cellRegistry, &out, "127.0.0.1:7000");
            if (r == PLC_OK) {
                // Keeps the address reserved but unlisted for a while. If begin looked only at
                // listed records, other threads would get PLC_OK in this gap and the count of
                // opened links would exceed 1.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow connect
                ASSERT_TRUE(reservation.registerRecord(newCell(100 + t, "127.0.0.1:7000")));
                ++opened;
            } else if (r == PLC_ALREADY_OPEN) {
                // The winner registers a handle from 100 to 107, so a value still at -1 would mean
                // that the existing handle was not reported.
                EXPECT_GE(out, 100);
                ++alreadyOpen;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(alreadyOpen.load(), 7);
    EXPECT_EQ(cellRegistry.links->count, 1u);
}

TEST_F(Registry, FailingCloseLeavesTheRecordUsable) {
    ASSERT_TRUE(listRecord(&cellRegistry, newCell(42, "127.0.0.1:42")));
    const LinkCloser failing = {closeFails, nullptr, nullptr};
    EXPECT_EQ(closeLink(&cellRegistry, 42, failing), PLC_SYSTEM_ERROR);
    EXPECT_NE(listedByHandle(&cellRegistry, 42), nullptr);
    // The temporary reference ends with this statement. Were it kept in a variable, the close on
    // the next line would wait for a use held by its own thread.
    EXPECT_EQ(acquireLink(&cellRegistry, 42).status(), PLC_OK);
    EXPECT_EQ(closeLink(&cellRegistry, 42, kPlainCloser), PLC_OK);
    EXPECT_EQ(closeLink(&cellRegistry, 42, kPlainCloser), PLC_INVALID_HANDLE);
    EXPECT_EQ(closeLink(&cellRegistry, 43, kPlainCloser), PLC_INVALID_HANDLE);
}

TEST_F(Registry, FailedCloseThatReleasedTheObjectRemovesTheRecordAndReportsTheFailure) {
    // Static because the closer holds plain function pointers, and only a lambda without captures
    // converts to one. The reset below lets the test run again in the same process.
    static int closes;
    closes = 0;
    ASSERT_TRUE(listRecord(&cellRegistry, newCell(42, "127.0.0.1:42")));
    const LinkCloser releasing = {[](void*) -> CloseOutcome {
                                      ++closes;
                                      return {PLC_SYSTEM_ERROR, true};
                                  },
                                  nullptr, nullptr};
    EXPECT_EQ(closeLink(&cellRegistry, 42, releasing), PLC_SYSTEM_ERROR);
    EXPECT_EQ(listedByHandle(&cellRegistry, 42), nullptr);
    // Nothing is left to close twice.
    EXPECT_EQ(closeLink(&cellRegistry, 42, releasing), PLC_INVALID_HANDLE);
    // The second close failed at the look-up, before it reached the closer, so the object was
    // closed once only.
    EXPECT_EQ(closes, 1);
    OpenReservation reservation;
    PlcHandle existing = -1;
    // The address is free again as well: a record left behind would give PLC_ALREADY_OPEN.
    EXPECT_EQ(reservation.begin(&cellRegistry, &existing, "127.0.0.1:42"), PLC_OK);
}

// The outer close takes a, the first record with handle 9, and runs its closer while a is still
// listed. The inner close passes over a, which is already closing, and removes b. The outer one
// must then remove the record it started with; only c, with handle 3, is left.
TEST_F(Registry, CloseRemovesExactlyItsRecordAmongOthersWithTheHandle) {
    static CellLink* a;
    static void* firstAfterInnerClose;
    a = newCell(9, "a:1");
    CellLink* b = newCell(9, "b:1");
    CellLink* c = newCell(3, "c:1");
    for (CellLink* cell : {a, b, c}) ASSERT_TRUE(listRecord(&cellRegistry, cell));
    firstAfterInnerClose = nullptr;
    // While a is being closed, a second close of handle 9 finds b and must remove b alone.
    const LinkCloser outer = {[](void* record) -> CloseOutcome {
                                  if (record == a) {
                                      EXPECT_EQ(closeLink(&cellRegistry, 9, kPlainCloser), PLC_OK);
                                      firstAfterInnerClose = listedByHandle(&cellRegistry, 9);
                                  }
                                  return {PLC_OK, true};
                              },
                              nullptr, nullptr};
    EXPECT_EQ(closeLink(&cellRegistry, 9, outer), PLC_OK);
    // A record under closing stays visible to listedByHandle until its closer has returned,
    // although a new close or acquireLink no longer gets it.
    EXPECT_EQ(firstAfterInnerClose, a);
    EXPECT_EQ(handlesOf(&cellRegistry), (std::vector<PlcHandle>{3}));
}

TEST_F(Registry, ManyLinksWithRemovalsInTheMiddleKeepTheirOrderAndAnswerToHandleAndAddress) {
    const PlcHandle kLinks = 3000;
    for (PlcHandle h = 1; h <= kLinks; ++h) {
        ASSERT_TRUE(listRecord(&cellRegistry, newCell(h, ("10.0.0.1:" + std::to_string(h)).c_str())));
    }
    // Every third link goes, from the middle outward, then the ends.
    std::vector<PlcHandle> removed;
    // Runs 1500, 1497 and so on down to 3; the next loop runs from 1503 up to 3000. Together they
    // remove the 1000 multiples of 3 and leave 2000 links.
    for (PlcHandle h = kLinks / 2; h >= 1; h -= 3) removed.push_back(h);
    for (PlcHandle h = kLinks / 2 + 3; h <= kLinks; h += 3) removed.push_back(h);
    for (PlcHandle h : removed) ASSERT_EQ(closeLink(&cellRegistry, h, kPlainCloser), PLC_OK) << h;
    std::vector<PlcHandle> expected;
    for (PlcHandle h = 1; h <= kLinks; ++h) {
        bool gone = std::find(removed.begin(), removed.end(), h) != removed.end();
        std::string address = "10.0.0.1:" + std::to_string(h);
        EXPECT_EQ(acquireLink(&cellRegistry, h).status(), gone ? PLC_INVALID_HANDLE : PLC_OK) << h;
        OpenReservation reservation;
        PlcHandle existing = -1;
        // For a removed link begin grants the address and leaves existing at -1; for a remaining
        // one it refuses and reports the handle. The granted reservation ends with this pass, so
        // the order checked after the loop is not disturbed.
        EXPECT_EQ(reservation.begin(&cellRegistry, &existing, address.c_str()), gone ? PLC_OK : PLC_ALREADY_OPEN)
            << address;
        EXPECT_EQ(existing, gone ? -1 : h) << address;
        if (!gone) expected.push_back(h);
    }
    EXPECT_EQ(handlesOf(&cellRegistry), expected);
}

TEST_F(Registry, TheFirstRegisteredOfOneHandleWinsAcrossThousandsOfOthers) {
    // Two records with handle 5, registered far apart, and a close of the first.
    CellLink* first = newCell(5, "first:5");
    ASSERT_TRUE(listRecord(&cellRegistry, first));
    for (PlcHandle h = 1000; h < 3000; ++h) {
        ASSERT_TRUE(listRecord(&cellRegistry, newCell(h, ("10.0.0.2:" + std::to_string(h)).c_str())));
    }
    CellLink* second = newCell(5, "second:5");
    ASSERT_TRUE(listRecord(&cellRegistry, second));
    {
        // The block ends this use before the close below. With the reference still alive,
        // closeLink would wait for its own thread.
        LinkRef ref = acquireLink(&cellRegistry, 5);
        ASSERT_EQ(ref.status(), PLC_OK);
        EXPECT_EQ(ref.as<CellLink>(), first);
    }
    EXPECT_EQ(listedByAddress(&cellRegistry, "second:5"), second);
    ASSERT_EQ(closeLink(&cellRegistry, 5, kPlainCloser), PLC_OK);  // removes the first
    LinkRef ref = acquireLink(&cellRegistry, 5);
    ASSERT_EQ(ref.status(), PLC_OK);
    // With the first record gone, handle 5 must lead to the one registered 2000 records later, not
    // to PLC_INVALID_HANDLE.
    EXPECT_EQ(ref.as<CellLink>(), second);
    EXPECT_EQ(listedByAddress(&cellRegistry, "first:5"), nullptr);
}

// Nobody waits by sleeping: a platform wrap counts every sleepMs.
struct SleepCount {
    static std::atomic<int> calls;
    // Counts and returns without waiting. The tests' own pauses use the standard library, not the
    // platform table, and are not counted.
    static void sleep(uint32_t) { ++calls; }
};
std::atomic<int> SleepCount::calls{0};

TEST_F(Registry, WaitsForAnOpenOrACloseOfTheSameAddressWithoutSleeping) {
    PlatformOverride override;
    SleepCount::calls = 0;
    // Sleeping would now return at once and spin: the count shows it.
    override.ops().sleepMs = SleepCount::sleep;
    const char* address = "127.0.0.1:7100";

    // An open behind another open of the same text.
    std::atomic<bool> firstReserved{false};
    std::atomic<bool> secondStarted{false};
    PlcResult second = PLC_FAILED;
    PlcHandle secondHandle = -1;
    std::thread opener([&] {
        OpenReservation reservation;
        // Shares secondHandle with the follower without a clash: a granted begin does not write
        // it, and the follower starts only after firstReserved is set.
        ASSERT_EQ(reservation.begin(&cellRegistry, &secondHandle, address), PLC_OK);
        firstReserved = true;
        for (int i = 0; i < 10000 && !secondStarted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the second open is waiting by now
        ASSERT_TRUE(reservation.registerRecord(newCell(310, address)));
    });
    while (!firstReserved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread follower([&] {
        // Set before begin, because begin blocks until the opener registers its record, and the
        // opener waits for this flag first.
        secondStarted = true;
        OpenReservation reservation;
        second = reservation.begin(&cellRegistry, &secondHandle, address);
    });
    opener.join();
    follower.join();
    EXPECT_EQ(second, PLC_ALREADY_OPEN);
    EXPECT_EQ(secondHandle, 310);

    // A close that waits for a user, and an open of the text behind that close.
    std::atomic<bool> holding{false};
    std::atomic<bool> letGo{false};
    std::thread user([&] {
        LinkRef ref = acquireLink(&cellRegistry, 310);
        ASSERT_EQ(ref.status(), PLC_OK);
        holding = true;
        for (int i = 0; i < 10000 && !letGo; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PlcResult closed = PLC_FAILED;
    // Blocks until the user thread drops its reference; kPlainCloser has no callback to hurry it.
    std::thread closer([&] { closed = closeLink(&cellRegistry, 310, kPlainCloser); });
    // The close has marked the record once the handle stops resolving.
    for (int i = 0; i < 10000 && acquireLink(&cellRegistry, 310).status() == PLC_OK; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PlcResult reopened = PLC_FAILED;
    std::thread reopener([&] {
        OpenReservation reservation;
        PlcHandle out = -1;
        reopened = reservation.begin(&cellRegistry, &out, address);
    });
    // The user's reference holds up the close, and the unfinished close holds up the open of the
    // same address. Letting go releases them in that order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both wait now
    letGo = true;
    user.join();
    closer.join();
    reopener.join();
    EXPECT_EQ(closed, PLC_OK);
    // PLC_ALREADY_OPEN here would mean that begin answered from the record under closing instead
    // of waiting for its removal. The open only reserves the address, so nothing is left to close.
    EXPECT_EQ(reopened, PLC_OK) << "the open saw the closed link";
    EXPECT_EQ(SleepCount::calls.load(), 0);
}

// Sockets are reduced as unsigned numbers: 0x80000000 is one more than the modulus and gives 1,
// 0xFFFFFFFE is twice the modulus and gives 0. Port handles are reduced with their sign, and the
// remainder keeps it: INT32_MIN is -2147483648 and gives -1.
TEST(MakeHandle, ReducesModulo0x7FFFFFFF) {
    struct SocketCase {
        PlatformSocket sock;
        PlcHandle handle;
    } sockets[] = {{0, 0}, {5, 5}, {0x7FFFFFFE, 0x7FFFFFFE}, {0x7FFFFFFF, 0}, {0x80000000u, 1}, {0xFFFFFFFEu, 0}};
    for (const SocketCase& c : sockets) EXPECT_EQ(makeHandle(c.sock), c.handle) << c.sock;

    struct PortCase {
        int32_t value;
        PlcHandle handle;
    } ports[] = {{0x7C, 0x7C}, {0x7FFFFFFE, 0x7FFFFFFE}, {0x7FFFFFFF, 0}, {-1, -1}, {INT32_MIN, -1}};
    for (const PortCase& c : ports) {
        // Widened to pointer size with its sign before the cast, so -1 becomes a handle with all
        // bits set on 64-bit systems too.
        PlatformHandle port = reinterpret_cast<PlatformHandle>(static_cast<intptr_t>(c.value));
        EXPECT_EQ(makeHandle(port), c.handle) << c.value;
    }
}

TEST(LinkUse, CloseWaitsForAUserAndWakesIt) {
    static std::atomic<bool> interrupted{false};
    interrupted = false;
    ASSERT_TRUE(listRecord(&cellRegistry, newCell(77, "127.0.0.1:77")));
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::thread user([&] {
        LinkRef ref = acquireLink(&cellRegistry, 77);
        ASSERT_EQ(ref.status(), PLC_OK);
        holding = true;
        // Stands for an exchange that ends when the close interrupts it. The limit of about two
        // seconds lets the test finish and fail on the interrupted flag if the callback is never
        // called.
        for (int i = 0; i < 2000 && !interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The record is still ours to read while the close waits.
        EXPECT_EQ(ref.as<CellLink>()->handle, 77);
        // Set while the reference is still alive. A closeLink that waited for the reference to go
        // must therefore find it true when it returns, which the main thread checks before
        // joining.
        released = true;
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The second member is the wake-up that closeLink calls while a user is still inside; without
    // it the close would last as long as the user cares to stay.
    const LinkCloser closer = {closeOk, [](void*) { interrupted = true; }, nullptr};
    EXPECT_EQ(closeLink(&cellRegistry, 77, closer), PLC_OK);
    EXPECT_TRUE(released.load());
    EXPECT_TRUE(interrupted.load());
    user.join();
    EXPECT_EQ(acquireLink(&cellRegistry, 77).status(), PLC_INVALID_HANDLE);
}

}  // namespace
