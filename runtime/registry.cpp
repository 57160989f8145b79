// The handle registries, their lookups, and the use counting that keeps a
// record alive while another thread is still working on it.
#include "registry.h"

#include <string.h>

#include "lifecycle.h"

namespace {

const uint32_t kInitialCapacity = 4;

// Every record starts with its handle.
int32_t handleOf(const void* record) {
    int32_t handle;
    memcpy(&handle, record, sizeof handle);
    return handle;
}

const char* addressOf(const HandleRegistry* registry, const void* record) {
    return static_cast<const char*>(record) + registry->addressOffset;
}

LinkUse* useOf(const HandleRegistry* registry, void* record) {
    return reinterpret_cast<LinkUse*>(static_cast<char*>(record) + registry->useOffset);
}

// Both of these run with the registry lock held.
void* firstUsableByHandle(HandleRegistry* registry, PlcHandle handle) {
    for (uint32_t i = 0; i < registry->links->count; ++i) {
        void* record = recordAt(registry, i);
        if (handleOf(record) == handle && !useOf(registry, record)->closing) return record;
    }
    return nullptr;
}

void* firstByAddress(HandleRegistry* registry, const char* address) {
    for (uint32_t i = 0; i < registry->links->count; ++i) {
        void* record = recordAt(registry, i);
        if (strcmp(addressOf(registry, record), address) == 0) return record;
    }
    return nullptr;
}

int32_t compareRecordAddresses(const void* element, const void* key, uint32_t) {
    void* a;
    void* b;
    memcpy(&a, element, sizeof a);
    memcpy(&b, key, sizeof b);
    return a == b ? 0 : 1;
}

// Removes exactly this record, which need not be the first with its handle.
void unregisterRecord(HandleRegistry* registry, void* record) {
    registry->links->removeFirst(registry->links, &record, compareRecordAddresses);
}

// Waits for a condition that other threads end promptly.
const uint32_t kWaitStepMs = 1;

// The lookup lock of the calling thread: threads take them in turn, so the
// first REGISTRY_LOOKUP_LOCKS threads each have one of their own.
PlatformLock* lookupLockOf(HandleRegistry* registry) {
    static uint32_t nextThread = 0;
    static thread_local int index = -1;
    if (index < 0)
        index = static_cast<int>(__atomic_fetch_add(&nextThread, 1, __ATOMIC_RELAXED) % REGISTRY_LOOKUP_LOCKS);
    return &registry->lookupLocks[index].lock;
}

// Held by whatever changes the list or a record's `closing`: the registry lock
// and, in a fixed order, every lookup lock.
class ChangeGuard {
public:
    explicit ChangeGuard(HandleRegistry* registry) : registry_(registry) {
        PlatformOps& ops = platformOps();
        ops.lockEnter(&registry_->lock);
        for (LookupLock& lookup : registry_->lookupLocks) ops.lockEnter(&lookup.lock);
    }
    ~ChangeGuard() {
        PlatformOps& ops = platformOps();
        for (int i = REGISTRY_LOOKUP_LOCKS - 1; i >= 0; --i) ops.lockLeave(&registry_->lookupLocks[i].lock);
        ops.lockLeave(&registry_->lock);
    }
    ChangeGuard(const ChangeGuard&) = delete;
    ChangeGuard& operator=(const ChangeGuard&) = delete;

private:
    HandleRegistry* registry_;
};

int32_t usersOf(LinkUse* use) { return __atomic_load_n(&use->users, __ATOMIC_ACQUIRE); }
void addUser(LinkUse* use) { __atomic_fetch_add(&use->users, 1, __ATOMIC_RELAXED); }
// After the last access to the record: a closer that sees the count drop may free it.
void removeUser(LinkUse* use) { __atomic_fetch_sub(&use->users, 1, __ATOMIC_RELEASE); }

void deleteLookupLocks(HandleRegistry* registry, int count) {
    for (int i = 0; i < count; ++i) platformOps().lockDelete(&registry->lookupLocks[i].lock);
}

}  // namespace

bool isLookupLock(const HandleRegistry* registry, const PlatformLock* lock) {
    for (const LookupLock& lookup : registry->lookupLocks) {
        if (&lookup.lock == lock) return true;
    }
    return false;
}

// With the registry lock held.
bool addressPending(const HandleRegistry* registry, const char* address) {
    for (const OpenReservation* open = registry->pendingOpens; open; open = open->next_) {
        if (strcmp(open->address_, address) == 0) return true;
    }
    return false;
}

bool createRegistry(HandleRegistry* registry) {
    registry->ready = 0;
    registry->pendingOpens = nullptr;
    registry->links = dynArray_create(kInitialCapacity, sizeof(void*));
    if (!registry->links) return false;
    if (platformOps().lockInit(&registry->lock) != 0) {
        dynArray_destroy(registry->links);
        registry->links = nullptr;
        return false;
    }
    for (int i = 0; i < REGISTRY_LOOKUP_LOCKS; ++i) {
        if (platformOps().lockInit(&registry->lookupLocks[i].lock) != 0) {
            deleteLookupLocks(registry, i);
            platformOps().lockDelete(&registry->lock);
            dynArray_destroy(registry->links);
            registry->links = nullptr;
            return false;
        }
    }
    registry->ready = 1;
    return true;
}

void destroyRegistry(HandleRegistry* registry) {
    if (registry->links) {
        deleteLookupLocks(registry, REGISTRY_LOOKUP_LOCKS);
        registry->links->clear(registry->links);
        dynArray_destroy(registry->links);
        registry->links = nullptr;
    }
    registry->ready = 0;
}

void tearDownRegistry(HandleRegistry* registry, const LinkCloser* closer) {
    if (!registry->links) return;
    PlatformOps& ops = platformOps();
    ops.lockEnter(&registry->lock);
    for (uint32_t i = 0; i < registry->links->count; ++i) {
        void* record = recordAt(registry, i);
        if (closer) {
            closer->closeObject(record);
            if (closer->destroy) closer->destroy(record);
        }
        ops.release(record);
    }
    destroyRegistry(registry);
    ops.lockLeave(&registry->lock);
    ops.lockDelete(&registry->lock);
}

void* recordAt(const HandleRegistry* registry, uint32_t index) {
    void* record;
    memcpy(&record, registry->links->at(registry->links, index), sizeof record);
    return record;
}

// The whole system value is reduced, 32 or 64 bits: a socket as an unsigned
// number, a port handle as a signed one (the remainder keeps its sign).
PlcHandle makeHandle(PlatformSocket sock) { return static_cast<PlcHandle>(sock % 0x7FFFFFFFu); }

PlcHandle makeHandle(PlatformHandle port) {
    intptr_t value = reinterpret_cast<intptr_t>(port);
    return static_cast<PlcHandle>(value % 0x7FFFFFFF);
}

LinkRef::LinkRef(LinkRef&& other) noexcept
    : registry_(other.registry_), record_(other.record_), status_(other.status_) {
    other.registry_ = nullptr;
    other.record_ = nullptr;
}

LinkRef& LinkRef::operator=(LinkRef&& other) noexcept {
    if (this == &other) return *this;
    if (record_) removeUser(useOf(registry_, record_));
    registry_ = other.registry_;
    record_ = other.record_;
    status_ = other.status_;
    other.registry_ = nullptr;
    other.record_ = nullptr;
    return *this;
}

LinkRef::~LinkRef() {
    if (record_) removeUser(useOf(registry_, record_));
}

LinkRef acquireLink(HandleRegistry* registry, PlcHandle handle) {
    if (!libraryState.registriesReady) return LinkRef(nullptr, nullptr, PLC_SYSTEM_ERROR);
    LockGuard guard(lookupLockOf(registry));
    void* record = firstUsableByHandle(registry, handle);
    if (!record) return LinkRef(nullptr, nullptr, PLC_INVALID_HANDLE);
    addUser(useOf(registry, record));
    return LinkRef(registry, record, PLC_OK);
}

OpenReservation::~OpenReservation() {
    if (!registry_) return;
    LockGuard guard(&registry_->lock);
    leave();
}

void OpenReservation::leave() {
    for (OpenReservation** link = &registry_->pendingOpens; *link; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            break;
        }
    }
    registry_ = nullptr;
}

PlcResult OpenReservation::begin(HandleRegistry* registry, PlcHandle* handleOut, const char* address) {
    if (!handleOut || !address) return PLC_INVALID_ARGUMENT;
    // Longer texts do not fit the records; a shortened copy would alias another link.
    if (memchr(address, 0, LINK_ADDRESS_SIZE) == nullptr) return PLC_INVALID_ARGUMENT;
    if (!libraryState.registriesReady) return PLC_SYSTEM_ERROR;
    for (;;) {
        {
            LockGuard guard(&registry->lock);
            void* record = firstByAddress(registry, address);
            if (record && !useOf(registry, record)->closing) {
                *handleOut = handleOf(record);
                return PLC_ALREADY_OPEN;
            }
            // Another open or a close of this text is under way: wait for its outcome.
            if (!record && !addressPending(registry, address)) {
                strcpy(address_, address);  // fits: checked above
                registry_ = registry;
                next_ = registry->pendingOpens;
                registry->pendingOpens = this;
                return PLC_OK;
            }
        }
        platformOps().sleepMs(kWaitStepMs);
    }
}

bool OpenReservation::registerRecord(void* record) { return registerHeld(record).status() == PLC_OK; }

LinkRef OpenReservation::registerHeld(void* record) {
    HandleRegistry* registry = registry_;
    ChangeGuard guard(registry);
    uint32_t before = registry->links->count;
    registry->links->append(registry->links, &record);
    leave();
    if (registry->links->count != before + 1) return LinkRef(nullptr, nullptr, PLC_SYSTEM_ERROR);
    addUser(useOf(registry, record));
    return LinkRef(registry, record, PLC_OK);
}

namespace {

// The rest of a close, once the record is marked closing and the closer holds one use of it.
PlcResult finishClose(HandleRegistry* registry, void* record, const LinkCloser& closer) {
    LinkUse* use = useOf(registry, record);
    // Nobody new finds the record now; wake those inside and let them leave.
    bool interrupted = false;
    for (;;) {
        int32_t others = usersOf(use) - 1;
        if (others <= 0) break;
        if (!interrupted && closer.interrupt) {
            closer.interrupt(record);
            interrupted = true;
            continue;  // the wake-up may have let the last of them go already
        }
        platformOps().sleepMs(kWaitStepMs);
    }
    PlcResult result = closer.closeObject(record);
    if (result != PLC_OK) {
        ChangeGuard guard(registry);
        use->closing = 0;
        removeUser(use);
        return result;
    }
    {
        ChangeGuard guard(registry);
        unregisterRecord(registry, record);
    }
    if (closer.destroy) closer.destroy(record);
    platformOps().release(record);
    return PLC_OK;
}

}  // namespace

PlcResult closeLink(HandleRegistry* registry, PlcHandle handle, const LinkCloser& closer) {
    if (!libraryState.registriesReady) return PLC_SYSTEM_ERROR;
    void* record;
    {
        ChangeGuard guard(registry);
        record = firstUsableByHandle(registry, handle);
        if (!record) return PLC_INVALID_HANDLE;
        LinkUse* use = useOf(registry, record);
        use->closing = 1;
        addUser(use);
    }
    return finishClose(registry, record, closer);
}

PlcResult closeHeldLink(LinkRef&& ref, const LinkCloser& closer) {
    if (!ref.record_) return ref.status_;
    HandleRegistry* registry = ref.registry_;
    void* record = ref.record_;
    {
        ChangeGuard guard(registry);
        LinkUse* use = useOf(registry, record);
        if (use->closing) return PLC_INVALID_HANDLE;  // ref's destructor gives the use back
        use->closing = 1;
    }
    // The held use becomes the closer's.
    ref.record_ = nullptr;
    ref.registry_ = nullptr;
    return finishClose(registry, record, closer);
}

void interruptLink(HandleRegistry* registry, PlcHandle handle, const LinkCloser& closer) {
    LinkRef ref = acquireLink(registry, handle);
    if (ref.status() == PLC_OK && closer.interrupt) closer.interrupt(ref.as<void>());
}

void* allocateRecord(size_t size) {
    void* record = platformOps().allocate(size);
    if (record) memset(record, 0, size);
    return record;
}
