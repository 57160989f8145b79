// Seeded random sequences of DynArray operations, applied side by side to an
// array and to a model built on std::vector, with heap failures injected at
// random. After every step: contents, count, capacity, the zeroed vacated slots
// and the release calls must agree.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "int_array.h"
#include "platform_override.h"

namespace {

using namespace ops_test;
using Keys = std::vector<int32_t>;
using Bytes = std::vector<uint8_t>;

// Every byte of an element follows from its key, so equal keys mean equal
// elements and any correct sort leaves the same bytes.
Bytes makeElement(int32_t key, uint32_t elemSize) {
    // The key fills the first four bytes, so elemSize must be at least 4. Later bytes mix key and
    // position: for key 3, byte 4 is 3 * 37 + 4 * 11 + 1 = 156. A byte copied from the wrong
    // element or offset therefore tends to show up.
    Bytes e(elemSize);
    memcpy(e.data(), &key, 4);
    for (uint32_t b = 4; b < elemSize; ++b) e[b] = static_cast<uint8_t>(key * 37 + b * 11 + 1);
    return e;
}

int32_t keepContext(const void* element, void* context, uint32_t) {
    // The context is read without a null check, so retainIf must not call this when it was given
    // no context. A nonzero result keeps the element: the rule {3, 1} drops keys 1, 4, 7 and 10.
    const int32_t* rule = static_cast<const int32_t*>(context);  // divisor, remainder
    return readInt(element) % rule[0] != rule[1];
}
// Returns 0 for a match, as the comparators do, so even keys are the ones selected.
int32_t matchEvenKey(const void* element) { return readInt(element) % 2; }

// Predicts the array's state from keys alone, since makeElement can rebuild the bytes. Its methods
// must use up an armed reallocation fault exactly where the array would reallocate, or the two
// drift apart.
struct Model {
    uint32_t elemSize;
    Keys items;
    uint32_t capacity;
    std::vector<bool> zero;  // per slot beyond count: must read as zero bytes
    bool releaseOn = true;
    Keys released;
    bool failNextReallocation = false;

    // Creation zero-fills the storage, so at the start each slot must read as zero.
    Model(uint32_t capacity_, uint32_t elemSize_) : elemSize(elemSize_), capacity(capacity_), zero(capacity_, true) {}
    uint32_t count() const { return static_cast<uint32_t>(items.size()); }

    // The fault strikes once: asking uses it up. Call this only after establishing that the array
    // really needs to reallocate.
    bool reallocationSucceeds() {
        if (!failNextReallocation) return true;
        failNextReallocation = false;
        return false;
    }
    // Returns false when growth fails, and the caller must then leave out the insertion. The sum
    // is 64-bit so that it cannot wrap.
    bool growFor(uint32_t adding) {
        uint64_t needed = static_cast<uint64_t>(count()) + adding;
        if (needed <= capacity) return true;
        if (!reallocationSucceeds()) return false;
        uint64_t step = 4096 / elemSize;
        // Rounds up to a multiple of the slots that fit in 4096 bytes. With 4-byte elements, 5
        // needed slots give (5 + 1023) / 1024 * 1024 = 1024; with 4100-byte elements the step is 0
        // and capacity becomes exactly 5.
        uint64_t grown = step ? (needed + step - 1) / step * step : needed;
        capacity = static_cast<uint32_t>(grown);
        // Slots gained by growth may hold anything, so they are not checked for zero. Older slots
        // keep their flags, and a flag below count is harmless because check reads flags from
        // count upwards.
        zero.resize(capacity, false);
        return true;
    }
    void insertAt(uint32_t index, const Keys& keys) { items.insert(items.begin() + index, keys.begin(), keys.end()); }
    void release(int32_t key) {
        if (releaseOn) released.push_back(key);
    }
    // Needs index + k to be at most count. Releases come first, in index order, while the items
    // still exist. Erasing two of five elements then leaves slots 3 and 4 zeroed.
    void erase(uint32_t index, uint32_t k) {
        uint32_t before = count();
        for (uint32_t i = index; i < index + k; ++i) release(items[i]);
        items.erase(items.begin() + index, items.begin() + index + k);
        for (uint32_t s = count(); s < before; ++s) zero[s] = true;
    }
    // Keeps the first occurrence of each key, in order. Without a comparator no two elements count
    // as equal, so duplicates stay.
    Keys distinct(const Keys& candidates, bool withComparator) const {
        Keys out;
        for (int32_t k : candidates) {
            if (!withComparator || std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
        }
        return out;
    }
};

// Owns one array and its model and drives both from a single random generator, so a seed fixes the
// whole run. An added or removed pick changes what follows it in the sequences.
class Sequence {
public:
    Sequence(uint32_t elemSize, uint32_t seed) : rng_(seed), model_(4, elemSize) {
        arr_ = dynArray_create(4, elemSize);
        arr_->setRelease(arr_, recordRelease);
        // The list of released keys is static and outlives a sequence, so leftovers from an
        // earlier one must go.
        released().clear();
    }
    ~Sequence() {
        if (arr_) {
            // Reached with an array only when run stopped on a failure or was not called. Dropping
            // the callback keeps this cleanup from writing to the shared release list.
            arr_->setRelease(arr_, nullptr);
            dynArray_destroy(arr_);
        }
    }

    void run(int steps) {
        // Stops at the first failure, because once array and model differ, later steps would only
        // report the consequences.
        for (int s = 0; s < steps && !::testing::Test::HasFailure(); ++s) {
            step_ = s;
            armFault();
            int op = chooseOperation();
            apply(op);
            // Disarms a fault the operation did not reach, before anything else can run into it.
            HeapFaults::reset();
            check(op);
        }
        if (::testing::Test::HasFailure()) return;
        // Destruction releases whatever is left, in order.
        released().clear();
        dynArray_destroy(arr_);
        // Tells the destructor that the array is already gone.
        arr_ = nullptr;
        EXPECT_EQ(released(), model_.releaseOn ? model_.items : Keys{}) << where("destroy");
    }

private:
    // A bound of 0 gives 0 without drawing a number, so callers may pass an empty range.
    uint32_t pick(uint32_t bound) { return bound ? static_cast<uint32_t>(rng_() % bound) : 0; }
    // Twelve possible keys make duplicates and successful searches frequent.
    int32_t randomKey() { return static_cast<int32_t>(pick(12)); }

    void armFault() {
        HeapFaults::reset();
        faultAllocation_ = 0;
        model_.failNextReallocation = false;
        // Four steps in five run without a fault; the others fail either a reallocation or an
        // allocation.
        if (pick(100) >= 20) return;
        if (pick(2)) {
            // Model and heap are armed together, so both expect the first reallocation of this
            // step to fail.
            model_.failNextReallocation = true;
            HeapFaults::failReallocationAt = 1;
        } else {
            // Two times in three this picks allocation 1 or 2, the ones that create a new array;
            // otherwise it picks 1 to 12, which can also reach later buffers of a sort.
            faultAllocation_ = 1 + static_cast<int>(pick(pick(3) ? 2 : 12));
            HeapFaults::failAllocationAt = faultAllocation_;
        }
    }

    int chooseOperation() {
        // Keep the arrays small: the checks read every slot after every step.
        if (model_.count() > 48 && pick(2)) return 8;
        // Gives 0 to 20. These numbers are the cases in apply and the indexes of the names table
        // in check, so the three must change together.
        return static_cast<int>(pick(21));
    }

    Bytes& buffer(size_t i, int32_t key) {
        // Growing the outer vector moves the inner ones, which keeps their heap storage in place.
        // Data pointers taken earlier stay valid, but a reference returned earlier does not.
        if (buffers_.size() <= i) buffers_.resize(i + 1);
        buffers_[i] = makeElement(key, model_.elemSize);
        return buffers_[i];
    }

    // Either outside elements or, now and then, elements of the array itself
    // (not for the core's append, which reads its element after growing).
    const void* source(Keys& keys, uint32_t n, bool fromInside = true) {
        // Picks n neighbouring slots: with 5 elements and n = 2, from is 0 to 3. The keys come
        // from the model, because the operation may move the slots before the model is updated.
        if (fromInside && n > 0 && n <= model_.count() && pick(4) == 0) {
            uint32_t from = pick(model_.count() - n + 1);
            keys.assign(model_.items.begin() + from, model_.items.begin() + from + n);
            return arr_->at(arr_, from);
        }
        contiguous_.clear();
        keys.clear();
        for (uint32_t i = 0; i < n; ++i) {
            keys.push_back(randomKey());
            Bytes e = makeElement(keys.back(), model_.elemSize);
            contiguous_.insert(contiguous_.end(), e.begin(), e.end());
        }
        // For n = 0 the vector may have a null data pointer. Some non-null address is passed
        // instead, so the call is exercised with a zero count and not with a null pointer.
        return contiguous_.empty() ? static_cast<const void*>(&contiguous_) : contiguous_.data();
    }

    // Each case performs the operation on the array and then applies the expected effect to the
    // model. Index checks come before growFor, since a refused call must not use up the armed
    // fault.
    void apply(int op) {
        Model& m = model_;
        switch (op) {
            case 0: {  // append
                Keys keys;
                const void* e = source(keys, 1, false);
                arr_->append(arr_, e);
                if (m.growFor(1)) m.insertAt(m.count(), keys);
                break;
            }
            case 1:    // appendMany
            case 4: {  // insertMany
                uint32_t n = 1 + pick(3);
                Keys keys;
                // The argument list ends at the first null, so unused entries serve as the
                // terminator; the extra nullptr in the calls ends a full list of three.
                const void* p[3] = {nullptr, nullptr, nullptr};
                for (uint32_t i = 0; i < n; ++i) {
                    keys.push_back(randomKey());
                    p[i] = buffer(i, keys.back()).data();
                }
                if (op == 1) {
                    arr_->appendMany(arr_, p[0], p[1], p[2], nullptr);
                    for (int32_t k : keys) {
                        // Elements are appended one by one. If growth fails for the first, that
                        // one is lost, and the next tries again and can succeed.
                        if (m.growFor(1)) m.insertAt(m.count(), {k});
                    }
                } else {
                    // Gives 0 to count + 1: count itself means appending, and count + 1 must be
                    // refused.
                    uint32_t index = pick(m.count() + 2);
                    arr_->insertMany(arr_, index, p[0], p[1], p[2], nullptr);
                    if (index > m.count()) break;
                    // The position advances even after a failed insertion. In a full array of 4, a
                    // failure at index 4 makes the next position 5, which is past the end, so the
                    // rest is dropped. Starting at index 1, the second element still goes in at 2.
                    for (uint32_t i = 0, at = index; i < n; ++i, ++at) {
                        if (at <= m.count() && m.growFor(1)) m.insertAt(at, {keys[i]});
                    }
                }
                break;
            }
            case 2: {  // appendN
                Keys keys;
                const void* first = source(keys, pick(6));
                uint32_t n = static_cast<uint32_t>(keys.size());
                arr_->appendN(arr_, first, n);
                // The n elements share one growth, so either the whole run is added or nothing is.
                if (n > 0 && m.growFor(n)) m.insertAt(m.count(), keys);
                break;
            }
            case 3: {  // insert
                uint32_t index = pick(m.count() + 2);
                Keys keys;
                const void* e = source(keys, 1);
                arr_->insert(arr_, index, e);
                if (index <= m.count() && m.growFor(1)) m.insertAt(index, keys);
                break;
            }
            case 5: {  // insertN
                uint32_t index = pick(m.count() + 2);
                Keys keys;
                const void* first = source(keys, pick(6));
                uint32_t n = static_cast<uint32_t>(keys.size());
                arr_->insertN(arr_, index, first, n);
                if (index <= m.count() && n > 0 && m.growFor(n)) m.insertAt(index, keys);
                break;
            }
            case 6: {  // replace, from outside, from another slot or from itself
                uint32_t index = pick(m.count() + 1);
                Keys keys;
                const void* e = source(keys, 1);
                if (index < m.count() && pick(4) == 0) {
                    e = arr_->at(arr_, index);
                    keys = {m.items[index]};
                }
                // Checked by address, because source may also have returned this very slot.
                // Replacing an element with itself must not release it, as the slot would then
                // hold a released element.
                bool itself = index < m.count() && e == arr_->at(arr_, index);
                arr_->replace(arr_, index, e);
                if (index < m.count() && !itself) {
                    // The old element is released, and the count does not change.
                    m.release(m.items[index]);
                    m.items[index] = keys[0];
                }
                break;
            }
            case 7: {  // eraseAt
                uint32_t index = pick(m.count() + 1);
                arr_->eraseAt(arr_, index);
                if (index < m.count()) m.erase(index, 1);
                break;
            }
            case 8: {  // eraseRange, n sometimes far beyond the end
                uint32_t index = pick(m.count() + 1);
                // The huge count tests the clamping: index 2 plus 0xFFFFFFFF would wrap to 1 in 32
                // bits. The model limits it to the elements from index onwards.
                uint32_t n = pick(4) == 0 ? 0xFFFFFFFFu : pick(m.count() + 2);
                arr_->eraseRange(arr_, index, n);
                if (index < m.count() && n > 0) m.erase(index, std::min(n, m.count() - index));
                break;
            }
            case 9: {  // removeFirst
                int32_t key = randomKey();
                Bytes k = makeElement(key, m.elemSize);
                arr_->removeFirst(arr_, k.data(), compareInts);
                // The lowest matching index goes; without a match nothing is released.
                auto it = std::find(m.items.begin(), m.items.end(), key);
                if (it != m.items.end()) m.erase(static_cast<uint32_t>(it - m.items.begin()), 1);
                break;
            }
            case 10: {  // retainIf
                int32_t rule[2] = {static_cast<int32_t>(2 + pick(3)), 0};
                // The remainder is below the divisor, so a rule can match some keys: the divisor
                // is 2 to 4.
                rule[1] = static_cast<int32_t>(pick(static_cast<uint32_t>(rule[0])));
                bool withContext = pick(8) != 0;
                arr_->retainIf(arr_, withContext ? rule : nullptr, keepContext);
                // Without a context retainIf must change nothing, so the model is left alone.
                if (!withContext) break;
                uint32_t before = m.count();
                Keys kept;
                // Dropped elements are released in their original order and the survivors keep
                // theirs.
                for (int32_t k : m.items) {
                    if (k % rule[0] != rule[1]) {
                        kept.push_back(k);
                    } else {
                        m.release(k);
                    }
                }
                m.items = kept;
                for (uint32_t s = m.count(); s < before; ++s) m.zero[s] = true;
                break;
            }
            case 11: {  // unique
                arr_->unique(arr_, compareInts);
                // Fixes the release order as well as the result. For {1, 2, 1, 2, 1} the later 1s
                // go first and then the second 2, so the releases are 1, 1, 2 and {1, 2} remains.
                for (uint32_t i = 0; i + 1 < m.count(); ++i) {
                    for (uint32_t j = i + 1; j < m.count();) {
                        if (m.items[i] == m.items[j]) {
                            m.erase(j, 1);
                        } else {
                            ++j;
                        }
                    }
                }
                break;
            }
            case 12:    // sort
            case 13: {  // sortDescending
                if (op == 12) {
                    arr_->sort(arr_, compareInts);
                } else {
                    arr_->sortDescending(arr_, compareInts);
                }
                Keys expected = m.items;
                std::sort(expected.begin(), expected.end());
                if (op == 13) std::reverse(expected.begin(), expected.end());
                Keys actual = currentKeys();
                // The allocation count shows whether the armed failure was actually reached. If
                // the sort needed fewer allocations, full order is still required.
                if (faultAllocation_ && HeapFaults::allocations.load() >= faultAllocation_) {
                    // A range was given up: every element is still there, in some order.
                    Keys a = actual, b = m.items;
                    std::sort(a.begin(), a.end());
                    std::sort(b.begin(), b.end());
                    EXPECT_EQ(a, b) << where("sort with a failed buffer");
                    // The order after a failed buffer is not predicted, so the model takes over
                    // the array's order once it is known to be a permutation.
                    m.items = actual;
                } else {
                    m.items = expected;
                }
                break;
            }
            case 14: {  // reverse
                arr_->reverse(arr_);
                // Reversal depends on its first allocation; if that fails the order stays as it
                // was. Later fault numbers have no effect here.
                if (m.count() > 1 && faultAllocation_ != 1) std::reverse(m.items.begin(), m.items.end());
                break;
            }
            case 15: {  // clear, now and then
                // Two times in three nothing happens, so that arrays get a chance to fill up.
                if (pick(3)) break;
                arr_->clear(arr_);
                for (int32_t k : m.items) m.release(k);
                m.items.clear();
                std::fill(m.zero.begin(), m.zero.end(), true);
                break;
            }
            case 16: {  // shrinkToFit
                arr_->shrinkToFit(arr_);
                // The fault is asked for last: an empty or already full array does not reallocate
                // and must leave it armed.
                if (m.count() != 0 && m.count() != m.capacity && m.reallocationSucceeds()) {
                    m.capacity = m.count();
                    m.zero.resize(m.capacity);
                }
                break;
            }
            case 17:
                checkQueries();
                break;
            case 18:
                checkCopyMatching();
                break;
            case 19:
                checkSetOperation();
                break;
            default: {  // switch the release callback off or on
                // Flips model and array together. While the callback is off, removed elements
                // leave no trace in either release list.
                m.releaseOn = !m.releaseOn;
                arr_->setRelease(arr_, m.releaseOn ? recordRelease : nullptr);
                break;
            }
        }
    }

    // Reads the order from the array itself, for the sorts whose outcome the model cannot predict.
    Keys currentKeys() const {
        Keys keys;
        for (uint32_t i = 0; i < arr_->count; ++i)
            keys.push_back(readInt(arr_->data + static_cast<size_t>(i) * arr_->elemSize));
        return keys;
    }

    std::string where(const char* what) const {
        return std::string(what) + " at step " + std::to_string(step_) + " of elements of " +
               std::to_string(model_.elemSize) + " bytes";
    }

    void checkQueries() {
        const Model& m = model_;
        // Runs one past the last element, where at must return null.
        for (uint32_t i = 0; i <= m.count(); ++i) {
            void* expected = i < m.count() ? arr_->data + static_cast<size_t>(i) * m.elemSize : nullptr;
            EXPECT_EQ(arr_->at(arr_, i), expected) << where("at");
        }
        int32_t key = randomKey();
        Bytes k = makeElement(key, m.elemSize);
        auto first = std::find(m.items.begin(), m.items.end(), key);
        auto last = std::find(m.items.rbegin(), m.items.rend(), key);
        int32_t firstIndex = first == m.items.end() ? -1 : static_cast<int32_t>(first - m.items.begin());
        // Turns a reverse position into an index: with 5 elements and the last match at index 3,
        // rend - last is 4, and 4 - 1 gives 3.
        int32_t lastIndex = last == m.items.rend() ? -1 : static_cast<int32_t>(m.items.rend() - last - 1);
        EXPECT_EQ(arr_->contains(arr_, k.data(), compareInts), firstIndex >= 0 ? 1 : 0) << where("contains");
        EXPECT_EQ(arr_->indexOf(arr_, k.data(), compareInts), firstIndex) << where("indexOf");
        EXPECT_EQ(arr_->lastIndexOf(arr_, k.data(), compareInts), lastIndex) << where("lastIndexOf");

        auto even = std::find_if(m.items.begin(), m.items.end(), [](int32_t v) { return v % 2 == 0; });
        void* found = even == m.items.end() ? nullptr : arr_->at(arr_, static_cast<uint32_t>(even - m.items.begin()));
        EXPECT_EQ(arr_->find(arr_, matchEvenKey), found) << where("find");

        void* low = nullptr;
        void* high = nullptr;
        // Ties go to the lowest index, as in the standard algorithms: in {3, 9, 1, 9} the maximum
        // must be slot 1, not slot 3.
        if (!m.items.empty()) {
            low = arr_->at(arr_,
                           static_cast<uint32_t>(std::min_element(m.items.begin(), m.items.end()) - m.items.begin()));
            high = arr_->at(arr_,
                            static_cast<uint32_t>(std::max_element(m.items.begin(), m.items.end()) - m.items.begin()));
        }
        EXPECT_EQ(arr_->min(arr_, compareInts), low) << where("min");
        EXPECT_EQ(arr_->max(arr_, compareInts), high) << where("max");
    }

    // What a new array's creation does under the armed faults: two allocations
    // (record, storage), then the shrink's reallocation.
    bool creationSucceeds(uint32_t capacity) const {
        // A capacity of 0 is refused, so operating on an empty array yields no result. Faults from
        // the third allocation on do not touch creation.
        return capacity != 0 && !(faultAllocation_ == 1 || faultAllocation_ == 2);
    }
    uint32_t capacityAfterShrink(uint32_t created, uint32_t count) {
        // No reallocation is attempted in these two cases, so the fault must not be used up.
        if (count == 0 || count == created) return created;
        return model_.reallocationSucceeds() ? count : created;
    }
    // Takes ownership of result and destroys it on each path, null included. created is the
    // capacity before the final shrink.
    void expectNewArray(DynArray* result, bool expectNone, const Keys& expected, uint32_t created, const char* what) {
        if (expectNone) {
            EXPECT_EQ(result, nullptr) << where(what);
        } else if (!result) {
            ADD_FAILURE() << where(what) << ": no array";
        } else {
            uint32_t n = static_cast<uint32_t>(expected.size());
            uint32_t capacity = capacityAfterShrink(created, n);
            EXPECT_EQ(result->count, n) << where(what);
            EXPECT_EQ(result->capacity, capacity) << where(what);
            // The result must not inherit the callback; otherwise destroying it below would add
            // releases the model does not expect.
            EXPECT_EQ(result->release, nullptr) << where(what);
            EXPECT_EQ(result->elemSize, model_.elemSize) << where(what);
            for (uint32_t i = 0; i < result->count && i < n; ++i) {
                Bytes e = makeElement(expected[i], model_.elemSize);
                EXPECT_EQ(memcmp(result->data + static_cast<size_t>(i) * model_.elemSize, e.data(), e.size()), 0)
                    << where(what) << ", element " << i;
            }
        }
        dynArray_destroy(result);
    }

    void checkCopyMatching() {
        const Model& m = model_;
        DynArray* copy = arr_->copyMatching(arr_, matchEvenKey);
        Keys expected;
        for (int32_t k : m.items) {
            if (k % 2 == 0) expected.push_back(k);
        }
        // Storage is created for as many slots as the source has elements, then shrunk to the
        // matches.
        expectNewArray(copy, !creationSucceeds(m.count()), expected, m.count(), "copyMatching");
    }

    void checkSetOperation() {
        Model& m = model_;
        // The second operand is made before the faults count.
        bool otherSize = pick(10) == 0;
        // Operands with different element sizes must yield no array.
        uint32_t otherElemSize = otherSize ? m.elemSize + 4 : m.elemSize;
        // The armed faults are put aside while the second operand is built and armed again
        // afterwards, so the counting starts with the operation under test.
        int failing = faultAllocation_;
        bool failRealloc = m.failNextReallocation;
        HeapFaults::reset();
        DynArray* b = dynArray_create(8, otherElemSize);
        Keys bKeys;
        // At most 6 elements go into 8 slots, so the operand does not grow. Its keys, 0 to 7,
        // overlap the array's 0 to 11.
        for (uint32_t i = 0, n = pick(7); i < n; ++i) {
            bKeys.push_back(static_cast<int32_t>(pick(8)));
            Bytes e = makeElement(bKeys.back(), otherElemSize);
            b->append(b, e.data());
        }
        HeapFaults::reset();
        HeapFaults::failAllocationAt = failing;
        HeapFaults::failReallocationAt = failRealloc ? 1 : 0;

        int which = static_cast<int>(pick(3));
        DynArrayCompareFn compare = pick(10) == 0 ? nullptr : compareInts;
        bool held = compare != nullptr;
        // Without a comparator nothing counts as present in b: the difference is then the whole
        // array, the intersection is empty and the union keeps duplicates. With one, {1, 1, 2} and
        // {2, 3} give {1}, {2} and {1, 2, 3}.
        auto inB = [&](int32_t k) { return held && std::find(bKeys.begin(), bKeys.end(), k) != bKeys.end(); };
        Keys candidates;
        uint32_t created = m.count();
        DynArray* result = nullptr;
        const char* what = "difference";
        if (which == 0) {
            result = arr_->difference(arr_, b, compare);
            for (int32_t k : m.items) {
                if (!inB(k)) candidates.push_back(k);
            }
        } else if (which == 1) {
            what = "unionWith";
            result = arr_->unionWith(arr_, b, compare);
            // A union reserves room for both operands before it removes duplicates.
            created += static_cast<uint32_t>(bKeys.size());
            candidates = m.items;
            candidates.insert(candidates.end(), bKeys.begin(), bKeys.end());
        } else {
            what = "intersection";
            result = arr_->intersection(arr_, b, compare);
            for (int32_t k : m.items) {
                if (inB(k)) candidates.push_back(k);
            }
        }
        HeapFaults::reset();
        dynArray_destroy(b);
        expectNewArray(result, otherSize || !creationSucceeds(created), m.distinct(candidates, held), created, what);
    }

    // The assertions leave this method at the first mismatch, and run then ends the sequence.
    void check(int op) {
        const Model& m = model_;
        static const char* const names[] = {
            "append",  "appendMany", "appendN",     "insert",   "insertMany",   "insertN",       "replace",
            "eraseAt", "eraseRange", "removeFirst", "retainIf", "unique",       "sort",          "sortDescending",
            "reverse", "clear",      "shrinkToFit", "queries",  "copyMatching", "set operation", "setRelease",
        };
        std::string at = where(names[op]);
        // Count and capacity come first, because the loops below use the model's values to index
        // the array's storage.
        ASSERT_EQ(arr_->count, m.count()) << at;
        ASSERT_EQ(arr_->capacity, m.capacity) << at;
        for (uint32_t i = 0; i < m.count(); ++i) {
            Bytes e = makeElement(m.items[i], m.elemSize);
            ASSERT_EQ(memcmp(arr_->data + static_cast<size_t>(i) * m.elemSize, e.data(), e.size()), 0)
                << at << ", element " << i;
        }
        for (uint32_t s = m.count(); s < m.capacity; ++s) {
            if (!m.zero[s]) continue;
            const uint8_t* p = arr_->data + static_cast<size_t>(s) * m.elemSize;
            ASSERT_TRUE(std::all_of(p, p + m.elemSize, [](uint8_t b) { return b == 0; })) << at << ", slot " << s;
        }
        // Compares keys and order of this step's releases; both lists are then emptied so that the
        // next step starts afresh.
        ASSERT_EQ(released(), m.released) << at;
        released().clear();
        model_.released.clear();
    }

    std::mt19937 rng_;
    Model model_;
    DynArray* arr_;
    int step_ = 0;
    // The number of the allocation that should fail in this step, or 0 for none. It is kept here
    // because the model's predictions depend on it.
    int faultAllocation_ = 0;
    std::vector<Bytes> buffers_;
    Bytes contiguous_;
};

void runSequences(uint32_t elemSize, int sequences, int steps) {
    PlatformOverride override;
    HeapFaults::install(override);
    // The limit covers the whole series and is checked between sequences, so a slow machine runs
    // fewer of them but finishes the one it started.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int ran = 0;
    for (int seq = 0; seq < sequences && std::chrono::steady_clock::now() < deadline; ++seq) {
        // Derived from element size and sequence number, so 4-byte elements use 4000 to 4059. The
        // trace prints the seed, which is enough to repeat a failing sequence.
        uint32_t seed = 1000u * elemSize + static_cast<uint32_t>(seq);
        SCOPED_TRACE("seed " + std::to_string(seed));
        Sequence(elemSize, seed).run(steps);
        if (::testing::Test::HasFailure()) return;
        ++ran;
    }
    // Guards against a test that passes without having run a sequence.
    EXPECT_GT(ran, 0);
}

TEST(DynArrayModel, FourByteElements) { runSequences(4, 60, 400); }
// One element exceeds the 4096-byte step, so growth is exact and reallocations are far more
// frequent; fewer and shorter sequences make up for the larger copies.
TEST(DynArrayModel, ElementsAbove4096Bytes) { runSequences(4100, 20, 250); }

}  // namespace
