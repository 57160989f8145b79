// The DynArray core: creation, growth, the erase step and the registry slots.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform_override.h"
#include "runtime/dyn_array.h"

namespace {

// Shared by the tests in this file: countRelease adds one per callback, so a test that needs a
// count from a given point sets it back to 0 there.
int releaseCalls = 0;
void countRelease(void*) { ++releaseCalls; }

// Gives the three-way result the array's searches expect, with 0 meaning a match. The values are
// copied out with memcpy because element storage is plain bytes, and the third argument is
// ignored.
int32_t compareInts(const void* element, const void* other, uint32_t) {
    int32_t a, b;
    memcpy(&a, element, 4);
    memcpy(&b, other, 4);
    return a == b ? 0 : (a < b ? -1 : 1);
}

// Assumes 4-byte elements, so it does not suit the 5000-byte array below.
std::vector<int32_t> contents(DynArray* arr) {
    std::vector<int32_t> out(arr->count);
    memcpy(out.data(), arr->data, arr->count * 4u);
    return out;
}

// The caller owns the result and must pass it to dynArray_destroy. With the default capacity of 4,
// a fifth value already forces a growth.
DynArray* intsArray(std::initializer_list<int32_t> values, uint32_t capacity = 4) {
    DynArray* arr = dynArray_create(capacity, 4);
    for (int32_t v : values) arr->append(arr, &v);
    return arr;
}

class DynArrayCore : public ::testing::Test {
protected:
    void SetUp() override { releaseCalls = 0; }
};

TEST_F(DynArrayCore, CreationRefusesZeroAndOversizedStorage) {
    struct Case {
        // The last two cases overflow 32 bits: 0x10000 x 0x10000 is 2^32, which would wrap to 0,
        // and 0xFFFFFFFF x 2 would wrap to 0xFFFFFFFE. Creation has to notice this before it
        // allocates.
        uint32_t capacity, elemSize;
    } cases[] = {{0, 4}, {4, 0}, {0x10000u, 0x10000u}, {0xFFFFFFFFu, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(dynArray_create(c.capacity, c.elemSize), nullptr) << c.capacity << " x " << c.elemSize;
    }
}

TEST_F(DynArrayCore, CreationZeroFillsAndFillsTheCoreSlots) {
    DynArray* arr = dynArray_create(8, 4);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->capacity, 8u);
    EXPECT_EQ(arr->count, 0u);
    EXPECT_EQ(arr->elemSize, 4u);
    // 8 slots of 4 bytes make the 32 bytes compared here.
    std::vector<uint8_t> zeros(32, 0);
    EXPECT_EQ(memcmp(arr->data, zeros.data(), 32), 0);
    EXPECT_NE(arr->setRelease, nullptr);
    EXPECT_NE(arr->clear, nullptr);
    EXPECT_NE(arr->shrinkToFit, nullptr);
    EXPECT_NE(arr->append, nullptr);
    EXPECT_NE(arr->removeFirst, nullptr);
    dynArray_destroy(arr);
}

TEST_F(DynArrayCore, FourByteElementsGrowInStepsOf1024) {
    DynArray* arr = intsArray({1, 2, 3, 4});
    EXPECT_EQ(arr->capacity, 4u);
    int32_t five = 5;
    arr->append(arr, &five);
    EXPECT_EQ(arr->capacity, 1024u);
    EXPECT_EQ(contents(arr), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    // Values 6 to 1024 fill the 1024 slots, and 1025 forces the second step to 2048.
    for (int32_t v = 6; v <= 1025; ++v) arr->append(arr, &v);
    EXPECT_EQ(arr->count, 1025u);
    EXPECT_EQ(arr->capacity, 2048u);
    EXPECT_EQ(contents(arr).back(), 1025);
    dynArray_destroy(arr);
}

TEST_F(DynArrayCore, AppendingAnElementOfTheSameArrayWorksAcrossGrowth) {
    DynArray* arr = intsArray({7, 8, 9, 10});  // full: the next append grows the storage
    // data is a byte pointer, so data + 4 is the second element, 8. Growth may move the storage
    // this argument points into, and the value must survive that.
    arr->append(arr, arr->data + 4);
    EXPECT_EQ(contents(arr), (std::vector<int32_t>{7, 8, 9, 10, 8}));
    dynArray_destroy(arr);
}

// A 4096-byte step holds no whole 5000-byte element, so capacity goes up by exactly the one slot
// needed: 1, 2, 3.
TEST_F(DynArrayCore, ElementsAbove4096BytesGrowExactly) {
    const uint32_t size = 5000;
    DynArray* arr = dynArray_create(1, size);
    std::vector<uint8_t> element(size);
    for (int n = 1; n <= 3; ++n) {
        memset(element.data(), n, size);
        arr->append(arr, element.data());
        EXPECT_EQ(arr->capacity, static_cast<uint32_t>(n));
        EXPECT_EQ(arr->count, static_cast<uint32_t>(n));
    }
    EXPECT_EQ(arr->data[0], 1);
    // Byte 14999 is the last one of the third element, which shows that the whole element was
    // copied.
    EXPECT_EQ(arr->data[2 * size + size - 1], 3);
    dynArray_destroy(arr);
}

TEST_F(DynArrayCore, FailedGrowthLeavesEverythingUnchanged) {
    DynArray* arr = intsArray({1, 2, 3, 4});
    uint8_t* data = arr->data;
    PlatformOverride override;
    HeapFaults::install(override);
    // Makes the first reallocation from here fail; the fault strikes once, so the second append
    // below can grow.
    HeapFaults::failReallocationAt = 1;
    int32_t five = 5;
    arr->append(arr, &five);
    EXPECT_EQ(arr->data, data);
    EXPECT_EQ(arr->capacity, 4u);
    EXPECT_EQ(arr->count, 4u);
    EXPECT_EQ(contents(arr), (std::vector<int32_t>{1, 2, 3, 4}));
    arr->append(arr, &five);  // the next reallocation succeeds
    EXPECT_EQ(arr->count, 5u);
    dynArray_destroy(arr);
}

TEST_F(DynArrayCore, RemoveFirstTakesTheLowestMatchAndZeroesTheVacatedSlot) {
    struct Case {
        int32_t key;
        std::vector<int32_t> expected;
    } cases[] = {
        {9, {5, 7, 5, 8}},
        {5, {7, 5, 8}},
        {8, {5, 7, 5}},
    };
    // Key 9 matches nothing, 5 has two matches of which index 0 must go, and 8 sits in the last
    // slot.
    for (const Case& c : cases) {
        DynArray* arr = intsArray({5, 7, 5, 8});
        arr->setRelease(arr, countRelease);
        releaseCalls = 0;
        arr->removeFirst(arr, &c.key, compareInts);
        EXPECT_EQ(contents(arr), c.expected) << "key " << c.key;
        EXPECT_EQ(releaseCalls, c.expected.size() == 4 ? 0 : 1);
        // When nothing was removed, count equals the capacity of 4 and there is no vacated slot to
        // read.
        if (arr->count < arr->capacity) {
            int32_t vacated;
            memcpy(&vacated, arr->data + 4 * arr->count, 4);
            EXPECT_EQ(vacated, 0);
        }
        // Without the callback, destroying the leftovers adds nothing to releaseCalls.
        arr->setRelease(arr, nullptr);
        dynArray_destroy(arr);
    }
}

TEST_F(DynArrayCore, NullArgumentsDoNothing) {
    DynArray* arr = intsArray({1});
    int32_t key = 1;
    // The null cases cover the element, key, comparator and array arguments in turn; the single
    // element must come through them untouched.
    arr->append(arr, nullptr);
    arr->removeFirst(arr, nullptr, compareInts);
    arr->removeFirst(arr, &key, nullptr);
    arr->append(nullptr, &key);
    arr->clear(nullptr);
    arr->shrinkToFit(nullptr);
    arr->setRelease(nullptr, countRelease);
    dynArray_destroy(nullptr);
    EXPECT_EQ(contents(arr), (std::vector<int32_t>{1}));
    dynArray_destroy(arr);
}

TEST_F(DynArrayCore, ClearReleasesEachElementOnceAndKeepsCapacity) {
    DynArray* arr = intsArray({1, 2, 3, 4, 5});
    arr->setRelease(arr, countRelease);
    arr->clear(arr);
    EXPECT_EQ(releaseCalls, 5);
    EXPECT_EQ(arr->count, 0u);
    EXPECT_EQ(arr->capacity, 1024u);
    // The fifth append grew the storage to 1024 slots of 4 bytes, and clear must leave those 4096
    // bytes zero.
    std::vector<uint8_t> zeros(4096, 0);
    EXPECT_EQ(memcmp(arr->data, zeros.data(), 4096), 0);
    dynArray_destroy(arr);
    // The count is still 5 because clear left no elements for destroy to release.
    EXPECT_EQ(releaseCalls, 5);
}

TEST_F(DynArrayCore, DestroyReleasesRemainingElementsUnlessTheCallbackWasRemoved) {
    DynArray* arr = intsArray({1, 2, 3});
    arr->setRelease(arr, countRelease);
    dynArray_destroy(arr);
    EXPECT_EQ(releaseCalls, 3);

    releaseCalls = 0;
    arr = intsArray({1, 2, 3});
    arr->setRelease(arr, countRelease);
    arr->setRelease(arr, nullptr);
    int32_t two = 2;
    // With the callback removed, neither this erase nor the destroy after it may release anything.
    arr->removeFirst(arr, &two, compareInts);
    dynArray_destroy(arr);
    EXPECT_EQ(releaseCalls, 0);
}

TEST_F(DynArrayCore, ShrinkToFit) {
    DynArray* empty = dynArray_create(16, 4);
    // An empty array keeps its capacity, since shrinking to a count of 0 would mean storage of
    // zero bytes.
    empty->shrinkToFit(empty);
    EXPECT_EQ(empty->capacity, 16u);
    dynArray_destroy(empty);

    DynArray* arr = intsArray({1, 2, 3}, 1024);
    arr->shrinkToFit(arr);
    EXPECT_EQ(arr->capacity, 3u);
    EXPECT_EQ(contents(arr), (std::vector<int32_t>{1, 2, 3}));
    dynArray_destroy(arr);

    arr = intsArray({1, 2, 3}, 1024);
    {
        // The block ends the override's lifetime before the checks and the destroy. A failed
        // shrink must leave capacity and contents as they were.
        PlatformOverride override;
        HeapFaults::install(override);
        HeapFaults::failReallocationAt = 1;
        arr->shrinkToFit(arr);
    }
    EXPECT_EQ(arr->capacity, 1024u);
    EXPECT_EQ(contents(arr), (std::vector<int32_t>{1, 2, 3}));
    dynArray_destroy(arr);
}

}  // namespace
