// The DynArray slots beyond the core, case by case: placement, clamping,
// zeroed slots, release calls, guards and allocation failures.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "int_array.h"
#include "platform_override.h"

namespace {

using namespace ops_test;
using Ints = std::vector<int32_t>;

// What recordRelease writes can be read back through released(), a log shared by the tests. Tests
// compare it exactly, so it has to be empty when each one starts. Tests that loop over several
// arrays clear it again for each case, because SetUp runs only once per test.
class DynArrayOps : public ::testing::Test {
protected:
    void SetUp() override { released().clear(); }
};

// Destroys the arrays a test made, also when an assertion ends it early.
struct Owned {
    std::vector<DynArray*> arrays;
    DynArray* operator()(DynArray* arr) {
        arrays.push_back(arr);
        return arr;
    }
    ~Owned() {
        for (DynArray* arr : arrays) {
            // With the callback taken off first, whatever destruction does with the remaining
            // elements cannot reach recordRelease and add to the log.
            if (arr) arr->setRelease(arr, nullptr);
            dynArray_destroy(arr);
        }
    }
};

TEST_F(DynArrayOps, CreationFillsEverySlot) {
    Owned own;
    DynArray* arr = own(intsArray({}));
    // The slots are reduced to flags so that a null one is reported by its position: entry 0 is
    // at, entry 23 is intersection. EXPECT_TRUE does not stop the loop, so one run lists each
    // empty slot.
    const bool filled[] = {
        arr->at != nullptr,
        arr->replace != nullptr,
        arr->appendMany != nullptr,
        arr->appendN != nullptr,
        arr->insert != nullptr,
        arr->insertMany != nullptr,
        arr->insertN != nullptr,
        arr->retainIf != nullptr,
        arr->eraseAt != nullptr,
        arr->eraseRange != nullptr,
        arr->contains != nullptr,
        arr->indexOf != nullptr,
        arr->lastIndexOf != nullptr,
        arr->find != nullptr,
        arr->copyMatching != nullptr,
        arr->sort != nullptr,
        arr->sortDescending != nullptr,
        arr->reverse != nullptr,
        arr->unique != nullptr,
        arr->min != nullptr,
        arr->max != nullptr,
        arr->difference != nullptr,
        arr->unionWith != nullptr,
        arr->intersection != nullptr,
    };
    for (size_t s = 0; s < sizeof filled / sizeof filled[0]; ++s) EXPECT_TRUE(filled[s]) << "slot entry " << s;
}

TEST_F(DynArrayOps, AtAndReplace) {
    Owned own;
    DynArray* arr = own(intsArray({4, 5, 6}));
    arr->setRelease(arr, recordRelease);
    EXPECT_EQ(arr->at(arr, 0), arr->data);
    // Offsets into data count bytes: index 2 times 4 bytes per element gives 8.
    EXPECT_EQ(arr->at(arr, 2), arr->data + 8);
    EXPECT_EQ(arr->at(arr, 3), nullptr);
    // The largest index catches a bounds check that adds one to it, since that sum wraps to 0 in
    // 32 bits.
    EXPECT_EQ(arr->at(arr, 0xFFFFFFFFu), nullptr);

    arr->replace(arr, 1, arr->at(arr, 1));  // itself: no release
    EXPECT_TRUE(released().empty());
    int32_t nine = 9;
    // Index 3 equals the count, so there is no element to replace, and the next call has a valid
    // index but no source. Neither may release anything or change the contents.
    arr->replace(arr, 3, &nine);
    arr->replace(arr, 0, nullptr);
    EXPECT_TRUE(released().empty());
    EXPECT_EQ(contents(arr), (Ints{4, 5, 6}));

    arr->replace(arr, 1, &nine);
    EXPECT_EQ(released(), (Ints{5}));
    // Slot 2 holds 6, which is copied over the 4 in slot 0. Only the overwritten 4 is released,
    // and the 6 stays in its own slot as well, hence 6, 9, 6.
    arr->replace(arr, 0, arr->at(arr, 2));  // another slot of the same array
    EXPECT_EQ(released(), (Ints{5, 4}));
    EXPECT_EQ(contents(arr), (Ints{6, 9, 6}));
}

TEST_F(DynArrayOps, InsertPlacement) {
    struct Case {
        uint32_t index;
        Ints expected;
    } cases[] = {
        {0, {9, 1, 2, 3}},
        {1, {1, 9, 2, 3}},
        {3, {1, 2, 3, 9}},  // index = count appends
        {4, {1, 2, 3}},     // beyond count: nothing
    };
    for (const Case& c : cases) {
        Owned own;
        // Each case gets a fresh array, so an insertion from one row cannot shift the indices of
        // the next.
        DynArray* arr = own(intsArray({1, 2, 3}));
        int32_t nine = 9;
        arr->insert(arr, c.index, &nine);
        EXPECT_EQ(contents(arr), c.expected) << "index " << c.index;
    }
}

// The list helpers take the list of a case and pass it as variable arguments.
void insertList(DynArray* arr, uint32_t index, const Ints& list) {
    const void* p[3] = {nullptr, nullptr, nullptr};
    for (size_t i = 0; i < list.size() && i < 2; ++i) p[i] = &list[i];
    arr->insertMany(arr, index, p[0], p[1], p[2]);
}
void appendList(DynArray* arr, const Ints& list) {
    const void* p[3] = {nullptr, nullptr, nullptr};
    for (size_t i = 0; i < list.size() && i < 2; ++i) p[i] = &list[i];
    arr->appendMany(arr, p[0], p[1], p[2]);
}

TEST_F(DynArrayOps, InsertManyPlacesTheListInOrderAheadOfTheIndex) {
    // Each element goes one position after the one before it: with {1, 2} and index 1, 7 lands at
    // 1 and 8 at 2, giving 1, 7, 8, 2. Inserting both at index 1 would turn the list round. Index
    // 3 lies beyond the count of 2, so there nothing is placed.
    struct Case {
        Ints start;
        uint32_t index;
        Ints list;
        Ints expected;
    } cases[] = {
        {{1, 2}, 1, {7, 8}, {1, 7, 8, 2}}, {{1, 2}, 0, {7, 8}, {7, 8, 1, 2}}, {{1, 2}, 2, {7, 8}, {1, 2, 7, 8}},
        {{1, 2}, 3, {7, 8}, {1, 2}},       {{1, 2}, 1, {}, {1, 2}},           {{}, 0, {7}, {7}},
    };
    for (const Case& c : cases) {
        Owned own;
        DynArray* arr = own(dynArray_create(1, 4));
        for (int32_t v : c.start) arr->append(arr, &v);
        insertList(arr, c.index, c.list);
        EXPECT_EQ(contents(arr), c.expected) << "index " << c.index;
    }
}

TEST_F(DynArrayOps, ListFormsSkipOnlyTheElementWhoseGrowthFails) {
    Owned own;
    DynArray* appended = own(intsArray({1, 2}));  // full: every add grows
    PlatformOverride override;
    HeapFaults::install(override);
    // Only the first reallocation fails. The growth for 7 is refused and 7 is lost, then the
    // growth for 8 succeeds, which leaves 1, 2, 8.
    HeapFaults::failReallocationAt = 1;
    appendList(appended, {7, 8});
    EXPECT_EQ(contents(appended), (Ints{1, 2, 8}));

    // The position still advances past the element that was not inserted.
    HeapFaults::reset();
    DynArray* full = own(intsArray({1, 2}));
    HeapFaults::failReallocationAt = 1;
    // The 7 fails at index 1, and the 8 is then tried at index 2, which is the count by now, so it
    // ends up last. Had the position stayed at 1, the result would be 1, 8, 2.
    insertList(full, 1, {7, 8});
    EXPECT_EQ(contents(full), (Ints{1, 2, 8}));
}

TEST_F(DynArrayOps, BlockFormsAreAllOrNothing) {
    const int32_t block[] = {7, 8, 9};
    // An empty block, a refused growth and an index beyond the count have the same outcome: the
    // old three elements and the old capacity. No row accepts part of a block.
    struct Case {
        const char* name;
        bool insertForm;
        uint32_t index, n;
        bool failGrowth;
        Ints expected;
    } cases[] = {
        {"appendN", false, 0, 3, false, {1, 2, 3, 7, 8, 9}},
        {"appendN failing", false, 0, 3, true, {1, 2, 3}},
        {"appendN of none", false, 0, 0, false, {1, 2, 3}},
        {"insertN front", true, 0, 2, false, {7, 8, 1, 2, 3}},
        {"insertN middle", true, 1, 3, false, {1, 7, 8, 9, 2, 3}},
        {"insertN end", true, 3, 1, false, {1, 2, 3, 7}},
        {"insertN failing", true, 1, 3, true, {1, 2, 3}},
        {"insertN beyond count", true, 4, 1, false, {1, 2, 3}},
        {"insertN of none", true, 1, 0, false, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        Owned own;
        // The array is made before the heap override is installed, so its own allocations are
        // outside the fault counting.
        DynArray* arr = own(intsArray({1, 2, 3}));
        PlatformOverride override;
        HeapFaults::install(override);
        if (c.failGrowth) HeapFaults::failReallocationAt = 1;
        if (c.insertForm) {
            arr->insertN(arr, c.index, block, c.n);
        } else {
            arr->appendN(arr, block, c.n);
        }
        EXPECT_EQ(contents(arr), c.expected) << c.name;
        // The array starts full at 3. A successful growth is expected to give 1024 even if a
        // single element is added, while a failed or unneeded growth leaves 3.
        EXPECT_EQ(arr->capacity, c.failGrowth ? 3u : (arr->count > 3 ? 1024u : 3u)) << c.name;
        // A null block with a count of one has to be refused. This runs after the capacity check,
        // so it cannot disturb that result.
        arr->appendN(arr, nullptr, 1);
        EXPECT_EQ(contents(arr), c.expected) << c.name;
    }
}

// Sources inside the array itself, where growth moves the storage and
// insertion moves the elements.
TEST_F(DynArrayOps, SourcesInsideTheArray) {
    // In the case across the insertion point, the source is slots 1 and 2, holding 2 and 3, and
    // the block goes in at 2. Opening the gap moves the 3 from slot 2 to slot 4 while the 2 stays
    // in slot 1, so the source is split in two. The expected 1, 2, 2, 3, 3, 4 needs both halves to
    // be followed.
    struct Case {
        const char* name;
        int form;                 // 0 appendMany, 1 insert, 2 appendN, 3 insertN, 4 appendMany and 5 insertMany of two
        uint32_t index, from, n;  // n: the count, or the second element of a list
        Ints expected;
    } cases[] = {
        {"appendMany own element while growing", 0, 0, 1, 1, {1, 2, 3, 4, 2}},
        {"insert own later element", 1, 1, 3, 1, {1, 4, 2, 3, 4}},
        {"insert own earlier element", 1, 3, 0, 1, {1, 2, 3, 1, 4}},
        {"appendN own elements while growing", 2, 0, 1, 3, {1, 2, 3, 4, 2, 3, 4}},
        {"insertN across the insertion point", 3, 2, 1, 2, {1, 2, 2, 3, 3, 4}},
        {"insertN from above the insertion point", 3, 1, 2, 2, {1, 3, 4, 2, 3, 4}},
        {"insertN from below the insertion point", 3, 3, 0, 2, {1, 2, 3, 1, 2, 4}},
        // The second address was taken before the first element moved the storage.
        {"appendMany of two own elements", 4, 0, 0, 3, {1, 2, 3, 4, 1, 4}},
        {"insertMany of two own elements", 5, 2, 0, 1, {1, 2, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        Owned own;
        DynArray* arr = own(intsArray({1, 2, 3, 4}));  // full: every add grows
        // This address points into the storage that the following call has to grow, so the call
        // cannot simply read through it after the growth.
        const void* source = arr->at(arr, c.from);
        switch (c.form) {
            case 0:
                arr->appendMany(arr, source, nullptr);
                break;
            case 1:
                arr->insert(arr, c.index, source);
                break;
            case 2:
                arr->appendN(arr, source, c.n);
                break;
            case 3:
                arr->insertN(arr, c.index, source, c.n);
                break;
            case 4:
                // Both addresses are worked out before the call begins. Adding the first element
                // already grows the full array, so the second address refers to the earlier
                // storage by the time its turn comes.
                arr->appendMany(arr, source, arr->at(arr, c.n), nullptr);
                break;
            default:
                arr->insertMany(arr, c.index, source, arr->at(arr, c.n), nullptr);
                break;
        }
        EXPECT_EQ(contents(arr), c.expected) << c.name;
    }
}

TEST_F(DynArrayOps, EraseClampsReleasesAndZeroesVacatedSlots) {
    // Counts are clamped to what follows the index: 2 with 100 removes three elements. For index 4
    // with 0xFFFFFFFF, a 32-bit sum of the two wraps to 3, yet exactly the last element has to go.
    // An index equal to the count of 5, or a count of zero, removes nothing.
    struct Case {
        bool range;
        uint32_t index, n;
        Ints expected;
    } cases[] = {
        {true, 2, 100, {0, 1}},
        {true, 1, 2, {0, 3, 4}},
        {true, 0, 5, {}},
        {true, 4, 0xFFFFFFFFu, {0, 1, 2, 3}},
        {true, 5, 1, {0, 1, 2, 3, 4}},
        {true, 1, 0, {0, 1, 2, 3, 4}},
        {false, 0, 1, {1, 2, 3, 4}},
        {false, 4, 1, {0, 1, 2, 3}},
        {false, 5, 1, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        Owned own;
        DynArray* arr = own(intsArray({0, 1, 2, 3, 4}, 8));
        arr->setRelease(arr, recordRelease);
        released().clear();
        Ints before = contents(arr);
        if (c.range) {
            arr->eraseRange(arr, c.index, c.n);
        } else {
            arr->eraseAt(arr, c.index);
        }
        EXPECT_EQ(contents(arr), c.expected) << (c.range ? "eraseRange " : "eraseAt ") << c.index << "," << c.n;
        // The expected releases are the old values missing from the expected contents, in their
        // old order. This works only because the five values are distinct; a duplicate that was
        // removed once would still be found and not be listed.
        Ints gone;
        for (int32_t v : before) {
            if (std::find(c.expected.begin(), c.expected.end(), v) == c.expected.end()) gone.push_back(v);
        }
        EXPECT_EQ(released(), gone);
        // The 5 is the count before the erase, not the capacity of 8, so the check concerns the
        // slots the erase could have vacated.
        EXPECT_TRUE(tailIsZero(arr, 5)) << c.index << "," << c.n;
        EXPECT_EQ(arr->capacity, 8u);
    }
}

// Nonzero keeps the element, the reverse of the match functions below, where zero means a match.
// The context must point to a nonzero divisor, because it is dereferenced and divided by without a
// check.
int32_t keepNotMultipleOf(const void* element, void* context, uint32_t elemSize) {
    EXPECT_EQ(elemSize, 4u);
    return readInt(element) % *static_cast<int32_t*>(context) != 0;
}

TEST_F(DynArrayOps, RetainIf) {
    // Divisor 7 keeps everything and divisor 1 drops everything, so both ends are covered besides
    // the mixed cases. Dropped values are released in their original order.
    struct Case {
        int32_t divisor;
        Ints expected, dropped;
    } cases[] = {
        {2, {1, 3, 5}, {2, 4, 6}},
        {3, {1, 2, 4, 5}, {3, 6}},
        {7, {1, 2, 3, 4, 5, 6}, {}},
        {1, {}, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        Owned own;
        DynArray* arr = own(intsArray({1, 2, 3, 4, 5, 6}, 10));
        arr->setRelease(arr, recordRelease);
        released().clear();
        // The context parameter is a plain void pointer, and the case is const, so the divisor is
        // copied to a local that can be passed.
        int32_t divisor = c.divisor;
        arr->retainIf(arr, &divisor, keepNotMultipleOf);
        EXPECT_EQ(contents(arr), c.expected) << "divisor " << c.divisor;
        EXPECT_EQ(released(), c.dropped) << "divisor " << c.divisor;
        EXPECT_TRUE(tailIsZero(arr, 6));
        EXPECT_EQ(arr->capacity, 10u);
    }

    Owned own;
    DynArray* arr = own(intsArray({1, 2, 3}));
    arr->setRelease(arr, recordRelease);
    released().clear();
    // keepNotMultipleOf would read through the null context, so retainIf has to return before it
    // calls the test at all.
    arr->retainIf(arr, nullptr, keepNotMultipleOf);  // no context: nothing, even with a test
    int32_t two = 2;
    arr->retainIf(arr, &two, nullptr);
    EXPECT_EQ(contents(arr), (Ints{1, 2, 3}));
    EXPECT_TRUE(released().empty());
}

// Matches on 0 only; the sign of other results does not matter.
int32_t compareSignless(const void* element, const void* other, uint32_t) {
    return readInt(element) == readInt(other) ? 0 : 1;
}

TEST_F(DynArrayOps, SearchesByKey) {
    struct Case {
        Ints values;
        int32_t key;
        int32_t contains, first, last;
    } cases[] = {
        {{5, 7, 5}, 5, 1, 0, 2},
        {{5, 7, 5}, 7, 1, 1, 1},
        {{5, 7, 5}, 6, 0, -1, -1},
        {{}, 5, 0, -1, -1},
    };
    for (const Case& c : cases) {
        // Running every case with a comparator that yields only 0 or 1 shows that the searches
        // look for zero and do not rely on an ordering.
        for (DynArrayCompareFn compare : {compareInts, compareSignless}) {
            Owned own;
            DynArray* arr = own(dynArray_create(4, 4));
            arr->appendN(arr, c.values.data(), static_cast<uint32_t>(c.values.size()));
            EXPECT_EQ(arr->contains(arr, &c.key, compare), c.contains) << "key " << c.key;
            EXPECT_EQ(arr->indexOf(arr, &c.key, compare), c.first) << "key " << c.key;
            EXPECT_EQ(arr->lastIndexOf(arr, &c.key, compare), c.last) << "key " << c.key;
        }
    }
    Owned own;
    DynArray* arr = own(intsArray({5}));
    int32_t five = 5;
    // A null key or comparator gives the same answer as a key that is not found: 0 from contains,
    // -1 from the two index searches.
    EXPECT_EQ(arr->contains(arr, nullptr, compareInts), 0);
    EXPECT_EQ(arr->indexOf(arr, &five, nullptr), -1);
    EXPECT_EQ(arr->lastIndexOf(arr, nullptr, compareInts), -1);
}

// Zero means a match here, as with a comparator. An even value gives remainder 0 and matches; an
// odd one gives 1 or -1 and does not.
int32_t matchEven(const void* element) { return readInt(element) % 2; }
int32_t matchNone(const void*) { return 1; }

TEST_F(DynArrayOps, FindReturnsTheFirstMatch) {
    Owned own;
    DynArray* arr = own(intsArray({3, 4, 6}));
    // Both 4 and 6 match, and the result is the address of the slot itself, so the comparison
    // tells the first match from the second.
    EXPECT_EQ(arr->find(arr, matchEven), arr->at(arr, 1));
    EXPECT_EQ(arr->find(arr, matchNone), nullptr);
    EXPECT_EQ(arr->find(arr, nullptr), nullptr);
}

TEST_F(DynArrayOps, CopyMatching) {
    // A copy that holds something has a capacity equal to its count: five values with three
    // matches give 3, not 5 or the source's 8. An empty source or a null match function gives no
    // array at all, unlike a search that merely matches nothing.
    struct Case {
        Ints values;
        DynArrayMatchFn match;
        bool none;
        Ints expected;
        uint32_t capacity;
    } cases[] = {
        {{1, 2, 3, 4, 6}, matchEven, false, {2, 4, 6}, 3},
        {{1, 3, 5}, matchNone, false, {}, 3},  // empty, keeps the source's count
        {{}, matchEven, true, {}, 0},
        {{2}, nullptr, true, {}, 0},
    };
    for (const Case& c : cases) {
        Owned own;
        DynArray* arr = own(dynArray_create(8, 4));
        arr->appendN(arr, c.values.data(), static_cast<uint32_t>(c.values.size()));
        // The callback is set on the source before copying so that the null release on the copy
        // means something. Both arrays then hold the same elements, and if both released them,
        // each would be released twice.
        arr->setRelease(arr, recordRelease);
        DynArray* copy = own(arr->copyMatching(arr, c.match));
        if (c.none) {
            EXPECT_EQ(copy, nullptr);
            continue;
        }
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(contents(copy), c.expected);
        EXPECT_EQ(copy->capacity, c.capacity);
        EXPECT_EQ(copy->release, nullptr);
        EXPECT_EQ(copy->elemSize, 4u);
        EXPECT_EQ(contents(arr), c.values);
        EXPECT_TRUE(released().empty());
    }
}

TEST_F(DynArrayOps, SortReverseAndSortDescending) {
    // The reversed column is the input read backwards, not a sorted order: 3, 1, 2 becomes 2, 1,
    // 3. Three arrays with the same values are used because each operation changes its array in
    // place.
    struct Case {
        Ints values, ascending, reversed;
    } cases[] = {
        {{3, 1, 2}, {1, 2, 3}, {2, 1, 3}},
        {{}, {}, {}},
        {{4}, {4}, {4}},
        {{2, 1}, {1, 2}, {1, 2}},
        {{5, -1, 5, 0, -7, 5}, {-7, -1, 0, 5, 5, 5}, {5, -7, 0, 5, -1, 5}},
    };
    for (const Case& c : cases) {
        Owned own;
        DynArray* arr = own(dynArray_create(8, 4));
        arr->appendN(arr, c.values.data(), static_cast<uint32_t>(c.values.size()));
        DynArray* down = own(dynArray_create(8, 4));
        down->appendN(down, c.values.data(), static_cast<uint32_t>(c.values.size()));
        DynArray* turned = own(dynArray_create(8, 4));
        turned->appendN(turned, c.values.data(), static_cast<uint32_t>(c.values.size()));
        arr->sort(arr, compareInts);
        EXPECT_EQ(contents(arr), c.ascending);
        down->sortDescending(down, compareInts);
        EXPECT_EQ(contents(down), Ints(c.ascending.rbegin(), c.ascending.rend()));
        turned->reverse(turned);
        EXPECT_EQ(contents(turned), c.reversed);
        // Without a comparator both sorts have to leave the array alone, so the reversed order
        // must still be there afterwards.
        turned->sort(turned, nullptr);
        turned->sortDescending(turned, nullptr);
        EXPECT_EQ(contents(turned), c.reversed);
    }
}

TEST_F(DynArrayOps, ReverseDoesNothingWhenItsBufferFails) {
    Owned own;
    DynArray* arr = own(intsArray({1, 2, 3}));
    PlatformOverride override;
    HeapFaults::install(override);
    HeapFaults::failAllocationAt = 1;
    arr->reverse(arr);
    EXPECT_EQ(contents(arr), (Ints{1, 2, 3}));
    arr->reverse(arr);
    EXPECT_EQ(contents(arr), (Ints{3, 2, 1}));
    // One allocation is the failed attempt and the other the successful one, so reverse takes a
    // single buffer per call, however many elements it swaps.
    EXPECT_EQ(HeapFaults::allocations.load(), 2);
}

TEST_F(DynArrayOps, UniqueKeepsFirstAppearances) {
    // In the first row, the second 1 and the second 2 go, in that order, and the survivors 1, 2, 3
    // close up in order of first appearance. In the row of four equal values, three are released.
    struct Case {
        Ints values, expected, dropped;
    } cases[] = {
        {{1, 2, 1, 3, 2}, {1, 2, 3}, {1, 2}},
        {{4, 4, 4, 4}, {4}, {4, 4, 4}},
        {{3, 1, 2}, {3, 1, 2}, {}},
        {{9}, {9}, {}},
    };
    for (const Case& c : cases) {
        Owned own;
        DynArray* arr = own(dynArray_create(8, 4));
        arr->appendN(arr, c.values.data(), static_cast<uint32_t>(c.values.size()));
        arr->setRelease(arr, recordRelease);
        released().clear();
        arr->unique(arr, compareInts);
        EXPECT_EQ(contents(arr), c.expected);
        EXPECT_EQ(released(), c.dropped);
        // The original count is passed because the slots freed by closing up lie between the new
        // count and the old one.
        EXPECT_TRUE(tailIsZero(arr, static_cast<uint32_t>(c.values.size())));
    }
}

TEST_F(DynArrayOps, MinAndMaxTakeTheEarliestOnTies) {
    // In {2, 1, 1} the smallest value is in slots 1 and 2, and slot 1 is expected; in {1, 5, 1, 5}
    // the answers are slots 0 and 1. Indices are listed because the results are compared as
    // addresses, and equal values would hide which one was taken.
    struct Case {
        Ints values;
        int minIndex, maxIndex;  // -1: null
    } cases[] = {
        {{2, 1, 1}, 1, 0}, {{3, 3, 1}, 2, 0}, {{1, 5, 1, 5}, 0, 1}, {{7}, 0, 0}, {{}, -1, -1},
    };
    for (const Case& c : cases) {
        Owned own;
        DynArray* arr = own(dynArray_create(4, 4));
        arr->appendN(arr, c.values.data(), static_cast<uint32_t>(c.values.size()));
        void* expectedMin = c.minIndex < 0 ? nullptr : arr->at(arr, c.minIndex);
        void* expectedMax = c.maxIndex < 0 ? nullptr : arr->at(arr, c.maxIndex);
        EXPECT_EQ(arr->min(arr, compareInts), expectedMin);
        EXPECT_EQ(arr->max(arr, compareInts), expectedMax);
        EXPECT_EQ(arr->min(arr, nullptr), nullptr);
        EXPECT_EQ(arr->max(arr, nullptr), nullptr);
    }
}

// ComparatorGetsTheElementFirst counts from kDifference to kIntersection, so the values have to
// stay consecutive with these two at the ends.
enum SetOp { kDifference, kUnion, kIntersection };

// The operation is called through the slots of a, so a must not be null, while b may be. Tests of
// a null first operand therefore call the slots directly.
DynArray* runSetOp(SetOp op, DynArray* a, DynArray* b, DynArrayCompareFn compare) {
    switch (op) {
        case kDifference:
            return a->difference(a, b, compare);
        case kUnion:
            return a->unionWith(a, b, compare);
        default:
            return a->intersection(a, b, compare);
    }
}

TEST_F(DynArrayOps, SetOperations) {
    // Results hold each value once, in order of first appearance: {1, 2, 2, 3} minus {2} is {1,
    // 3}. No array results when the first operand is empty, or for a union when both are, whereas
    // {3, 1} intersected with an empty array gives an empty array. Without a comparator no two
    // values count as equal, so difference keeps duplicates, union joins both lists and
    // intersection stays empty.
    struct Case {
        SetOp op;
        Ints a, b;
        DynArrayCompareFn compare;
        bool none;
        Ints expected;
    } cases[] = {
        {kDifference, {1, 2, 2, 3}, {2}, compareInts, false, {1, 3}},
        {kUnion, {1, 2}, {2, 3, 3}, compareInts, false, {1, 2, 3}},
        {kIntersection, {1, 2, 2, 3}, {2, 3, 4}, compareInts, false, {2, 3}},
        {kDifference, {3, 3, 1}, {}, compareInts, false, {3, 1}},
        {kIntersection, {3, 1}, {}, compareInts, false, {}},
        {kDifference, {}, {1}, compareInts, true, {}},
        {kIntersection, {}, {1}, compareInts, true, {}},
        {kUnion, {}, {2, 1, 2}, compareInts, false, {2, 1}},
        {kUnion, {2, 2}, {}, compareInts, false, {2}},
        {kUnion, {}, {}, compareInts, true, {}},
        // Without a comparator nothing is held.
        {kDifference, {1, 1, 2}, {1}, nullptr, false, {1, 1, 2}},
        {kUnion, {1, 2}, {2, 1}, nullptr, false, {1, 2, 2, 1}},
        {kIntersection, {1, 2}, {1, 2}, nullptr, false, {}},
    };
    for (const Case& c : cases) {
        Owned own;
        DynArray* a = own(dynArray_create(4, 4));
        a->appendN(a, c.a.data(), static_cast<uint32_t>(c.a.size()));
        DynArray* b = own(dynArray_create(4, 4));
        b->appendN(b, c.b.data(), static_cast<uint32_t>(c.b.size()));
        a->setRelease(a, recordRelease);
        DynArray* result = own(runSetOp(c.op, a, b, c.compare));
        if (c.none) {
            EXPECT_EQ(result, nullptr) << "operation " << c.op;
            continue;
        }
        ASSERT_NE(result, nullptr) << "operation " << c.op;
        EXPECT_EQ(contents(result), c.expected) << "operation " << c.op;
        EXPECT_EQ(result->release, nullptr);
        // A result with elements is trimmed to its count. An empty one keeps the size it was
        // created with: {3, 1} intersected with nothing has count 0 and capacity 2.
        if (result->count) {
            EXPECT_EQ(result->capacity, result->count);
        } else {
            EXPECT_EQ(result->capacity, c.a.size() + (c.op == kUnion ? c.b.size() : 0));
        }
        EXPECT_EQ(contents(a), c.a);
        EXPECT_EQ(contents(b), c.b);
        EXPECT_TRUE(released().empty());
    }
}

TEST_F(DynArrayOps, SetOperationsRefuseDifferentElementSizesAndNullOperands) {
    Owned own;
    DynArray* a = own(intsArray({1, 2}));
    // These elements are 8 bytes wide against 4 in a, so no comparator could read both sides. Both
    // orders are tried, since either operand may be the wider one.
    DynArray* wide = own(dynArray_create(2, 8));
    int64_t one = 1;
    wide->append(wide, &one);
    for (SetOp op : {kDifference, kUnion, kIntersection}) {
        EXPECT_EQ(runSetOp(op, a, wide, compareInts), nullptr) << "operation " << op;
        EXPECT_EQ(runSetOp(op, wide, a, compareInts), nullptr) << "operation " << op;
        EXPECT_EQ(runSetOp(op, a, nullptr, compareInts), nullptr) << "operation " << op;
    }
    EXPECT_EQ(a->difference(nullptr, a, compareInts), nullptr);
    EXPECT_EQ(a->unionWith(nullptr, a, compareInts), nullptr);
    EXPECT_EQ(a->intersection(nullptr, a, compareInts), nullptr);
}

TEST_F(DynArrayOps, NewArraysThatCannotBeCreatedAreNone) {
    for (int failing = 1; failing <= 2; ++failing) {  // the record, then the storage
        Owned own;
        DynArray* a = own(intsArray({1, 2}));
        DynArray* b = own(intsArray({2, 3}));
        PlatformOverride override;
        HeapFaults::install(override);
        for (SetOp op : {kDifference, kUnion, kIntersection}) {
            // The reset restarts the allocation count for each operation. Without it, the chosen
            // allocation would already have passed during the first operation and the later ones
            // would run without a fault.
            HeapFaults::reset();
            HeapFaults::failAllocationAt = failing;
            EXPECT_EQ(own(runSetOp(op, a, b, compareInts)), nullptr)
                << "operation " << op << ", allocation " << failing;
        }
        HeapFaults::reset();
        HeapFaults::failAllocationAt = failing;
        EXPECT_EQ(own(a->copyMatching(a, matchEven)), nullptr) << "allocation " << failing;
    }
}

// Where each comparator operand must lie, to check which one comes first.
struct OperandRule {
    const DynArray* firstIn = nullptr;
    const DynArray* firstNotIn = nullptr;
    const void* secondIs = nullptr;
    const DynArray* secondIn = nullptr;
    const DynArray* secondNotIn = nullptr;
    int firstAfterSecond = 0;  // 1: the first operand lies after the second, -1: before
    int calls = 0, wrong = 0;
};
// A comparator receives only two elements and a size, so its rule and its counters have to be kept
// outside it. Assigning a new rule also sets both counters back to zero.
OperandRule operandRule;

bool inStorage(const DynArray* arr, const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // Only the slots below the count are included, and the end is exclusive. Widening the count
    // first keeps the product with the element size from being computed in 32 bits.
    return b >= arr->data && b < arr->data + static_cast<size_t>(arr->count) * arr->elemSize;
}

// The addresses of the operands are checked, not their values, and the answer still comes from
// compareInts, so the operation under test behaves as usual. Violations are counted instead of
// asserted, which gives one failure per operation rather than one per call.
int32_t compareChecked(const void* element, const void* other, uint32_t elemSize) {
    OperandRule& r = operandRule;
    ++r.calls;
    bool ok = (!r.firstIn || inStorage(r.firstIn, element)) && (!r.firstNotIn || !inStorage(r.firstNotIn, element)) &&
              (!r.secondIs || other == r.secondIs) && (!r.secondIn || inStorage(r.secondIn, other)) &&
              (!r.secondNotIn || !inStorage(r.secondNotIn, other)) && (r.firstAfterSecond <= 0 || element > other) &&
              (r.firstAfterSecond >= 0 || element < other);
    if (!ok) ++r.wrong;
    return compareInts(element, other, elemSize);
}

TEST_F(DynArrayOps, ComparatorGetsTheElementFirst) {
    Owned own;
    DynArray* a = own(intsArray({4, 1, 3, 1, 2}));
    DynArray* b = own(intsArray({3, 9}));
    int32_t key = 3;
    auto expectRule = [](const OperandRule& rule, const char* what) {
        // A comparator that was not called would leave wrong at zero, so the call count has to be
        // checked as well.
        EXPECT_GT(rule.calls, 0) << what;
        EXPECT_EQ(rule.wrong, 0) << what;
    };

    operandRule = OperandRule{a, nullptr, &key};
    a->contains(a, &key, compareChecked);
    a->indexOf(a, &key, compareChecked);
    a->lastIndexOf(a, &key, compareChecked);
    expectRule(operandRule, "searches");

    // Membership: an element of b or of the result first, the candidate second.
    for (int op = kDifference; op <= kIntersection; ++op) {
        operandRule = OperandRule{nullptr, a, nullptr, a};
        // Union also takes candidates from b, so the second operand need not lie in a. The first
        // operand still must not, as it comes from the result.
        if (op == kUnion) operandRule.secondIn = nullptr;
        own(runSetOp(static_cast<SetOp>(op), a, b, compareChecked));
        expectRule(operandRule, "set operation");
    }

    // min and max: the later element first, the best so far second.
    operandRule = OperandRule{a, nullptr, nullptr, a};
    operandRule.firstAfterSecond = 1;
    a->min(a, compareChecked);
    a->max(a, compareChecked);
    expectRule(operandRule, "min and max");
    // unique: the earlier element first.
    operandRule = OperandRule{a, nullptr, nullptr, a};
    operandRule.firstAfterSecond = -1;
    // This drops the second 1 and leaves 4, 1, 3, 2. It comes after the checks that use all five
    // values, and it is why the sort below ends with four elements.
    a->unique(a, compareChecked);
    expectRule(operandRule, "unique");

    // The second operand has to lie outside a: the pivot is compared from a separate copy, while
    // the first operand is an element still in the array.
    operandRule = OperandRule{a, nullptr, nullptr, nullptr, a};
    a->sort(a, compareChecked);
    expectRule(operandRule, "sort: the pivot copy comes second");
    EXPECT_EQ(contents(a), (Ints{1, 2, 3, 4}));
}

TEST_F(DynArrayOps, NullArrayIsRefusedBySlot) {
    Owned own;
    DynArray* arr = own(intsArray({1, 2}));
    int32_t v = 1;
    // A null array has no slots of its own, so the calls go through those of a valid array with
    // null as the array argument.
    EXPECT_EQ(arr->at(nullptr, 0), nullptr);
    arr->replace(nullptr, 0, &v);
    arr->appendMany(nullptr, &v, &v, nullptr);
    arr->appendN(nullptr, &v, 1);
    arr->insert(nullptr, 0, &v);
    arr->insertMany(nullptr, 0, &v, nullptr);
    arr->insertN(nullptr, 0, &v, 1);
    arr->retainIf(nullptr, &v, keepNotMultipleOf);
    arr->eraseAt(nullptr, 0);
    arr->eraseRange(nullptr, 0, 1);
    EXPECT_EQ(arr->contains(nullptr, &v, compareInts), 0);
    EXPECT_EQ(arr->indexOf(nullptr, &v, compareInts), -1);
    EXPECT_EQ(arr->lastIndexOf(nullptr, &v, compareInts), -1);
    EXPECT_EQ(arr->find(nullptr, matchEven), nullptr);
    EXPECT_EQ(arr->copyMatching(nullptr, matchEven), nullptr);
    arr->sort(nullptr, compareInts);
    arr->sortDescending(nullptr, compareInts);
    arr->reverse(nullptr);
    arr->unique(nullptr, compareInts);
    EXPECT_EQ(arr->min(nullptr, compareInts), nullptr);
    EXPECT_EQ(arr->max(nullptr, compareInts), nullptr);
    arr->appendMany(arr, nullptr, &v, nullptr);  // a null first address ends the list at once
    arr->insertMany(arr, 0, nullptr, &v, nullptr);
    // Apart from the two list calls, this also shows that none of the calls with a null array fell
    // back on the array whose slots were used.
    EXPECT_EQ(contents(arr), (Ints{1, 2}));
}

}  // namespace
