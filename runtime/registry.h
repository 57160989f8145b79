// The handle registries that list the records behind the handles, with the
// reference counting that keeps a record alive while it is in use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "../include/quelvo.h"
#include "dyn_array.h"
#include "platform/platform.h"

enum LinkKind { LINK_SERIAL = 0, LINK_TCP = 1 };

const size_t LINK_ADDRESS_SIZE = 32;  // at most 31 characters and the NUL

// A record's place in its registry. `users` changes atomically: a look-up
// adds one under the registry lock, a use ends without it; a close adds a
// mark of its own (so that the last user to leave wakes it). The other fields
// change under the registry lock. A record being closed is no longer found by
// handle; it is freed once nobody uses it.
struct LinkUse {
    int32_t users;
    int32_t closing;
    uint64_t order;      // registration number: the array's order
    void* nextByHandle;  // the chains of the registry's index
    void* nextByAddress;
};

class OpenReservation;

// The array keeps the records in registration order, and an index of two hash
// tables (by handle, by address text) finds them without walking it. One lock
// covers both; it is held for a few hash steps, never across an exchange.
struct HandleRegistry {
    DynArray* links;  // record addresses, in registration order
    PlatformLock lock;
    // Broadcast under `lock` when an open gives up its reservation, a close
    // ends, or the last user of a closing record leaves.
    PlatformCond changed;
    int ready;  // array, lock and condition exist
    size_t addressOffset;
    size_t useOffset;
    // The opens under way, each with its address text, so that a second open
    // of the same text waits for it; as many as there are opening threads.
    OpenReservation* pendingOpens;
    // The index's hash chains: bucketCount by handle, then bucketCount by
    // address text; null until the index is made.
    void** indexChains;
    uint32_t bucketCount;
    uint64_t nextOrder;
};

// The registry of one record type, for a constant initializer. The registry
// reads a record's handle without knowing its type: every record is a plain
// struct that starts with its handle.
template <class Record>
constexpr HandleRegistry registryFor() {
    static_assert(std::is_standard_layout<Record>::value, "a record is a plain struct");
    static_assert(offsetof(Record, handle) == 0, "a record starts with its handle");
    static_assert(std::is_same<decltype(Record::handle), PlcHandle>::value, "the handle is a PlcHandle");
    static_assert(std::is_same<decltype(Record::address), char[LINK_ADDRESS_SIZE]>::value, "the address text");
    static_assert(std::is_same<decltype(Record::use), LinkUse>::value, "the use count");
    return HandleRegistry{nullptr, {}, {}, 0, offsetof(Record, address), offsetof(Record, use), nullptr, nullptr, 0, 0};
}

// Set at attach once every registry was created, cleared at detach: without
// every registry each look-up, registration and close answers PLC_SYSTEM_ERROR.
void setRegistriesReady(bool ready);
bool registriesReady();

// Creates the array, the lock and the condition; false when one failed (ready stays 0).
bool createRegistry(HandleRegistry* registry);
// Destroys array, index, lock and condition; records must have been freed by the caller.
void destroyRegistry(HandleRegistry* registry);
// At unload: frees every record still listed, closing what it holds through
// `closer` (null when the records hold nothing) without waiting for anybody,
// then destroys the array and the lock.
void tearDownRegistry(HandleRegistry* registry, const struct LinkCloser* closer);

// The record at `index` in registration order; the caller holds the registry lock.
void* recordAt(const HandleRegistry* registry, uint32_t index);

PlcHandle makeHandle(PlatformSocket sock);
PlcHandle makeHandle(PlatformHandle port);

// A looked-up record held against a concurrent close; released on scope exit.
class LinkRef {
public:
    LinkRef() = default;
    LinkRef(HandleRegistry* registry, void* record, PlcResult status)
        : registry_(registry), record_(record), status_(status) {}
    LinkRef(LinkRef&& other) noexcept;
    LinkRef& operator=(LinkRef&& other) noexcept;
    LinkRef(const LinkRef&) = delete;
    ~LinkRef();
    // PLC_OK, PLC_INVALID_HANDLE, or PLC_SYSTEM_ERROR when the library could not start.
    PlcResult status() const { return status_; }
    template <class Record>
    Record* as() const {
        return static_cast<Record*>(record_);
    }

private:
    friend PlcResult closeHeldLink(LinkRef&& ref, const struct LinkCloser& closer);
    HandleRegistry* registry_ = nullptr;
    void* record_ = nullptr;
    PlcResult status_ = PLC_INVALID_HANDLE;
};

// findByHandle that also takes a use of the record.
LinkRef acquireLink(HandleRegistry* registry, PlcHandle handle);

// The look-up of every operation on a handle: finds the record, holds it
// against a concurrent close while `operation(record)` runs, and returns what
// that returns. A handle no link has gives PLC_INVALID_HANDLE and runs nothing.
template <class Record, class Operation>
PlcResult withLink(HandleRegistry* registry, PlcHandle handle, Operation operation) {
    LinkRef ref = acquireLink(registry, handle);
    if (ref.status() != PLC_OK) return ref.status();
    return operation(ref.as<Record>());
}

// The start of every open: null and length checks, the duplicate rule, and a
// reservation of the address text until the record is registered or the open
// gives up. Anything but PLC_OK is the open's result (PLC_ALREADY_OPEN with
// *handleOut written).
class OpenReservation {
public:
    OpenReservation() = default;
    OpenReservation(const OpenReservation&) = delete;
    OpenReservation& operator=(const OpenReservation&) = delete;
    ~OpenReservation();
    PlcResult begin(HandleRegistry* registry, PlcHandle* handleOut, const char* address);
    // Registers the record and ends the reservation; false when it could not be listed.
    bool registerRecord(void* record);
    // The same, handing back a use of the record: until it ends, the record is
    // this caller's even if another thread closes it. Status PLC_SYSTEM_ERROR
    // when the record could not be listed.
    LinkRef registerHeld(void* record);

private:
    friend bool addressPending(const HandleRegistry* registry, const char* address);
    void leave();  // with the registry lock held
    HandleRegistry* registry_ = nullptr;
    char address_[LINK_ADDRESS_SIZE] = {};
    OpenReservation* next_ = nullptr;  // the registry's list, on the opening threads' stacks
};

// What closing a record's system object came to.
struct CloseOutcome {
    PlcResult result;  // PLC_OK, or the failure to report
    // The object is gone, and the record goes with it: after every close that
    // succeeded, and after one that failed yet released the object all the
    // same (close(2) on POSIX), so that no retry can close a reused number.
    bool released;
};

// How a family closes a record's system object and tears the record down.
struct LinkCloser {
    // Closes the port or socket; a failure that did not release it keeps the record.
    CloseOutcome (*closeObject)(void* record);
    // Wakes exchanges blocked on the record (may be null).
    void (*wakeWaiters)(void* record);
    // Deletes what the record holds besides its memory (may be null).
    void (*destroy)(void* record);
};

// The close of every family and of the cell: look up, close the object,
// unregister, free. Waits for other users of the record to leave first.
PlcResult closeLink(HandleRegistry* registry, PlcHandle handle, const LinkCloser& closer);
// closeLink, telling also whether the record went.
CloseOutcome closeLinkOutcome(HandleRegistry* registry, PlcHandle handle, const LinkCloser& closer);
// Closes the very record the use holds (never another that reused its handle);
// PLC_INVALID_HANDLE when another thread is closing it already.
PlcResult closeHeldLink(LinkRef&& ref, const LinkCloser& closer);
// Wakes the exchanges running on the link with this handle, if there is one.
void wakeLinkWaiters(HandleRegistry* registry, PlcHandle handle, const LinkCloser& closer);

// Allocates a zero-filled record; null when the heap refused.
void* allocateRecord(size_t size);
// Frees a record that was never listed.
void releaseRecord(void* record);
