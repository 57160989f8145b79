// The DynArray quicksort: the order its partition leaves, the depth it needs
// on lopsided partitions, and what a failed pivot buffer leaves behind.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "int_array.h"
#include "platform_override.h"

namespace {

using namespace ops_test;

// A key that the comparator sees and a tag that it does not, so that the
// order among equal keys shows which partition steps ran.
struct Tagged {
    int32_t key;
    int32_t tag;
    bool operator==(const Tagged& o) const { return key == o.key && tag == o.tag; }
};

int32_t keyOrder(const Tagged& a, const Tagged& b) { return a.key == b.key ? 0 : (a.key < b.key ? -1 : 1); }

// The quicksort as the array is meant to order: pivot the first element,
// recurse into the left part, loop over the right part.
void referenceSort(std::vector<Tagged>& v, int64_t lo, int64_t hi) {
    while (lo < hi) {
        Tagged pivot = v[lo];
        int64_t i = lo, j = hi;
        while (i < j) {
            while (i < j && keyOrder(v[j], pivot) >= 0) --j;
            if (i < j) v[i++] = v[j];
            while (i < j && keyOrder(v[i], pivot) <= 0) ++i;
            if (i < j) v[j--] = v[i];
        }
        v[i] = pivot;
        referenceSort(v, lo, i - 1);
        lo = i + 1;
    }
}

std::vector<Tagged> taggedContents(const DynArray* arr) {
    std::vector<Tagged> out(arr->count);
    if (arr->count) memcpy(out.data(), arr->data, arr->count * sizeof(Tagged));
    return out;
}

DynArray* taggedArray(const std::vector<Tagged>& values) {
    DynArray* arr = dynArray_create(values.empty() ? 1 : static_cast<uint32_t>(values.size()), sizeof(Tagged));
    arr->appendN(arr, values.data(), static_cast<uint32_t>(values.size()));
    return arr;
}

std::vector<Tagged> pattern(int kind, int n, std::mt19937& rng) {
    std::vector<Tagged> v(n);
    for (int i = 0; i < n; ++i) {
        int32_t key;
        switch (kind) {
            case 0:
                key = static_cast<int32_t>(rng() % 8);
                break;  // many ties
            case 1:
                key = static_cast<int32_t>(rng() % 100000);
                break;  // few ties
            case 2:
                key = n - i;
                break;  // reverse order
            case 3:
                key = i / 3;
                break;  // ascending runs of ties
            default:
                key = 5;
                break;  // all equal
        }
        v[i] = {key, i};
    }
    return v;
}

TEST(DynArraySort, LeavesTheOrderOfItsPartitionAmongEqualKeys) {
    std::mt19937 rng(20240611);
    int checked = 0;
    for (int kind = 0; kind < 5; ++kind) {
        for (int n : {0, 1, 2, 3, 7, 64, 257, 1000}) {
            std::vector<Tagged> values = pattern(kind, n, rng);
            std::vector<Tagged> expected = values;
            referenceSort(expected, 0, static_cast<int64_t>(expected.size()) - 1);

            DynArray* arr = taggedArray(values);
            arr->sort(arr, compareInts);
            EXPECT_EQ(taggedContents(arr), expected) << "kind " << kind << ", " << n << " elements";
            dynArray_destroy(arr);

            arr = taggedArray(values);
            arr->sortDescending(arr, compareInts);
            EXPECT_EQ(taggedContents(arr), std::vector<Tagged>(expected.rbegin(), expected.rend()))
                << "kind " << kind << ", " << n << " elements";
            dynArray_destroy(arr);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 40);
}

// The lowest stack frame a comparator call has seen.
uintptr_t lowestFrame = 0;
int32_t compareWatchingTheStack(const void* element, const void* other, uint32_t elemSize) {
    uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (lowestFrame == 0 || frame < lowestFrame) lowestFrame = frame;
    return compareInts(element, other, elemSize);
}

// Reverse-ordered elements nest one call per two elements when the sort
// recurses into the left part: 2000 frames here. The stack the comparator
// sees below the caller shows how deep the sort went.
TEST(DynArraySort, LopsidedPartitionsNestOnlyLogarithmically) {
    const int n = 4000;
    const uintptr_t limit = 16 * 1024;
    for (int kind : {2, 4}) {
        std::mt19937 rng(1);
        std::vector<Tagged> values = pattern(kind, n, rng);
        DynArray* arr = taggedArray(values);
        lowestFrame = 0;
        uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        arr->sort(arr, compareWatchingTheStack);
        ASSERT_NE(lowestFrame, 0u);
        EXPECT_LT(caller - lowestFrame, limit) << "kind " << kind;

        std::vector<Tagged> expected = values;
        referenceSort(expected, 0, n - 1);
        EXPECT_EQ(taggedContents(arr), expected) << "kind " << kind;
        dynArray_destroy(arr);
    }
}

TEST(DynArraySort, AFailedPivotBufferLeavesEveryElementPresent) {
    std::mt19937 rng(7);
    std::vector<Tagged> values = pattern(0, 300, rng);
    auto byKeyAndTag = [](const Tagged& a, const Tagged& b) { return a.key != b.key ? a.key < b.key : a.tag < b.tag; };
    std::vector<Tagged> everyElement = values;
    std::sort(everyElement.begin(), everyElement.end(), byKeyAndTag);
    for (int failing : {1, 2, 3, 10, 50, 150}) {
        DynArray* arr = taggedArray(values);
        arr->setRelease(arr, recordRelease);
        released().clear();
        {
            PlatformOverride override;
            HeapFaults::install(override);
            HeapFaults::failAllocationAt = failing;
            arr->sort(arr, compareInts);
            EXPECT_GE(HeapFaults::allocations.load(), failing) << "allocation " << failing;
        }
        std::vector<Tagged> left = taggedContents(arr);
        if (failing == 1) {
            EXPECT_EQ(left, values);  // the first range is given up before any move
        }
        std::sort(left.begin(), left.end(), byKeyAndTag);
        EXPECT_EQ(left, everyElement) << "allocation " << failing;
        EXPECT_TRUE(released().empty());

        arr->sort(arr, compareInts);
        std::vector<Tagged> sorted = taggedContents(arr);
        EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                                   [](const Tagged& a, const Tagged& b) { return a.key < b.key; }));
        arr->setRelease(arr, nullptr);
        dynArray_destroy(arr);
    }
}

// A million elements of both lopsided kinds. The partition scans its whole
// range each time for these inputs, so the work is about n * n / 2 comparator
// calls (some 25 minutes each in an optimised native build, far longer under
// the sanitizers): run on demand with --gtest_also_run_disabled_tests.
void sortMillion(int kind) {
    const int n = 1000000;
    DynArray* arr = dynArray_create(n, 4);
    ASSERT_NE(arr, nullptr);
    for (int i = 0; i < n; ++i) {
        int32_t v = kind == 2 ? n - i : 5;
        arr->append(arr, &v);
    }
    auto start = std::chrono::steady_clock::now();
    arr->sort(arr, compareInts);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<int32_t> sorted = contents(arr);
    ASSERT_EQ(sorted.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(sorted[i], kind == 2 ? i + 1 : 5) << "element " << i;
    printf("sorted %d elements in %.1f s\n", n, seconds);
    dynArray_destroy(arr);
}

TEST(DynArraySort, DISABLED_OneMillionReverseOrderedElements) { sortMillion(2); }
TEST(DynArraySort, DISABLED_OneMillionEqualElements) { sortMillion(4); }

}  // namespace
