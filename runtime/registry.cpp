// The handle registries, their lookups, and the use counting that keeps a
// record alive while another thread is still working on it.
#include "registry.h"

#include <string.h>

namespace {

bool allRegistriesReady = false;

const uint32_t kInitialCapacity = 4;
const uint32_t kInitialBuckets = 16;
// The closer's own use of a record: a user that leaves while it is there
// knows that a close waits for it.
const int32_t kCloserUse = 0x10000;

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

// Handles made from descriptors are small consecutive numbers: mix all bits.
uint32_t hashHandle(PlcHandle handle) {
    uint32_t h = static_cast<uint32_t>(handle);
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

uint32_t hashAddress(const char* text) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        h ^= *c;
        h *= 16777619u;
    }
    return h;
}

void** handleChain(HandleRegistry* registry, PlcHandle handle) {
    return &registry->indexChains[hashHandle(handle) & (registry->bucketCount - 1)];
}

void** addressChain(HandleRegistry* registry, const char* address) {
    return &registry->indexChains[registry->bucketCount + (hashAddress(address) & (registry->bucketCount - 1))];
}

void indexRecord(HandleRegistry* registry, void* record) {
    LinkUse* use = useOf(registry, record);
    void** byHandle = handleChain(registry, handleOf(record));
    use->nextByHandle = *byHandle;
    *byHandle = record;
    void** byAddress = addressChain(registry, addressOf(registry, record));
    use->nextByAddress = *byAddress;
    *byAddress = record;
}

// A table with as many chains as records, so that a chain holds about one.
// When the heap refuses a larger table the chains grow longer instead.
bool growIndex(HandleRegistry* registry, uint32_t records) {
    if (registry->bucketCount >= records && registry->indexChains) return true;
    uint32_t count = registry->bucketCount ? registry->bucketCount * 2 : kInitialBuckets;
    if (count > 0x10000000u) return registry->indexChains != nullptr;
    void** table = static_cast<void**>(platformOps().allocate(2 * count * sizeof(void*)));
    if (!table) return registry->indexChains != nullptr;
    memset(table, 0, 2 * count * sizeof(void*));
    if (registry->indexChains) platformOps().release(registry->indexChains);
    registry->indexChains = table;
    registry->bucketCount = count;
    for (uint32_t i = 0; i < registry->links->count; ++i) indexRecord(registry, recordAt(registry, i));
    return true;
}

// Both of these run with the registry lock held. Records of one chain are in
// no particular order; the first in registration order wins.
void* firstUsableByHandle(HandleRegistry* registry, PlcHandle handle) {
    if (!registry->indexChains) return nullptr;
    void* found = nullptr;
    uint64_t foundOrder = 0;
    for (void* record = *handleChain(registry, handle); record; record = useOf(registry, record)->nextByHandle) {
        LinkUse* use = useOf(registry, record);
        if (handleOf(record) != handle || use->closing) continue;
        if (!found || use->order < foundOrder) {
            found = record;
            foundOrder = use->order;
        }
    }
    return found;
}

void* firstByAddress(HandleRegistry* registry, const char* address) {
    if (!registry->indexChains) return nullptr;
    void* found = nullptr;
    uint64_t foundOrder = 0;
    for (void* record = *addressChain(registry, address); record; record = useOf(registry, record)->nextByAddress) {
        LinkUse* use = useOf(registry, record);
        if (strcmp(addressOf(registry, record), address) != 0) continue;
        if (!found || use->order < foundOrder) {
            found = record;
            foundOrder = use->order;
        }
    }
    return found;
}

void unlinkFromChain(HandleRegistry* registry, void** chain, void* record, bool byHandle) {
    for (void** link = chain; *link;) {
        LinkUse* use = useOf(registry, *link);
        if (*link == record) {
            *link = byHandle ? use->nextByHandle : use->nextByAddress;
            return;
        }
        link = byHandle ? &use->nextByHandle : &use->nextByAddress;
    }
}

// Removes exactly this record, which need not be the first with its handle:
// the array is in registration order, so its place is found by halving.
void unregisterRecord(HandleRegistry* registry, void* record) {
    unlinkFromChain(registry, handleChain(registry, handleOf(record)), record, true);
    unlinkFromChain(registry, addressChain(registry, addressOf(registry, record)), record, false);
    uint64_t order = useOf(registry, record)->order;
    uint32_t low = 0;
    uint32_t high = registry->links->count;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (useOf(registry, recordAt(registry, middle))->order < order) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low < registry->links->count && recordAt(registry, low) == record)
        registry->links->eraseAt(registry->links, low);
}

// Under the registry lock: whoever waits on the registry looks again.
void announceChange(HandleRegistry* registry) { platformOps().condBroadcast(&registry->changed); }

int32_t usersOf(LinkUse* use) { return __atomic_load_n(&use->users, __ATOMIC_ACQUIRE); }
// Users besides the closer, which holds kCloserUse.
int32_t othersOf(LinkUse* use) { return usersOf(use) - kCloserUse; }
void addUsers(LinkUse* use, int32_t count) { __atomic_fetch_add(&use->users, count, __ATOMIC_RELAXED); }
// After the last access to the record: a closer that sees the count drop may
// free it, so only the registry is touched afterwards.
void removeUser(HandleRegistry* registry, LinkUse* use) {
    int32_t before = __atomic_fetch_sub(&use->users, 1, __ATOMIC_ACQ_REL);
    if (before == kCloserUse + 1) {
        LockGuard guard(&registry->lock);
        announceChange(registry);
    }
}

}  // namespace

// With the registry lock held.
bool addressPending(const HandleRegistry* registry, const char* address) {
    for (const OpenReservation* open = registry->pendingOpens; open; open = open->next_) {
        if (strcmp(open->address_, address) == 0) return true;
    }
    return false;
}

void setRegistriesReady(bool ready) { allRegistriesReady = ready; }

bool registriesReady() { return allRegistriesReady; }

bool createRegistry(HandleRegistry* registry) {
    PlatformOps& ops = platformOps();
    registry->ready = 0;
    registry->pendingOpens = nullptr;
    registry->indexChains = nullptr;
    registry->bucketCount = 0;
    registry->nextOrder = 0;
    registry->links = dynArray_create(kInitialCapacity, sizeof(void*));
    if (!registry->links) return false;
    if (ops.lockInit(&registry->lock) != 0) {
        dynArray_destroy(registry->links);
        registry->links = nullptr;
        return false;
    }
    bool waitable = ops.condInit(&registry->changed) == 0;
    if (!waitable || !growIndex(registry, 1)) {
        if (waitable) ops.condDelete(&registry->changed);
        ops.lockDelete(&registry->lock);
        dynArray_destroy(registry->links);
        registry->links = nullptr;
        return false;
    }
    registry->ready = 1;
    return true;
}

void destroyRegistry(HandleRegistry* registry) {
    if (registry->links) {
        platformOps().condDelete(&registry->changed);
        registry->links->clear(registry->links);
        dynArray_destroy(registry->links);
        registry->links = nullptr;
    }
    if (registry->indexChains) platformOps().release(registry->indexChains);
    registry->indexChains = nullptr;
    registry->bucketCount = 0;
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
    if (record_) removeUser(registry_, useOf(registry_, record_));
    registry_ = other.registry_;
    record_ = other.record_;
    status_ = other.status_;
    other.registry_ = nullptr;
    other.record_ = nullptr;
    return *this;
}

LinkRef::~LinkRef() {
    if (record_) removeUser(registry_, useOf(registry_, record_));
}

LinkRef acquireLink(HandleRegistry* registry, PlcHandle handle) {
    if (!registriesReady()) return LinkRef(nullptr, nullptr, PLC_SYSTEM_ERROR);
    LockGuard guard(&registry->lock);
    void* record = firstUsableByHandle(registry, handle);
    if (!record) return LinkRef(nullptr, nullptr, PLC_INVALID_HANDLE);
    addUsers(useOf(registry, record), 1);
    return LinkRef(registry, record, PLC_OK);
}

OpenReservation::~OpenReservation() {
    if (!registry_) return;
    HandleRegistry* registry = registry_;
    LockGuard guard(&registry->lock);
    leave();
    announceChange(registry);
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
    if (!registriesReady()) return PLC_SYSTEM_ERROR;
    LockGuard guard(&registry->lock);
    for (;;) {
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
        platformOps().condWait(&registry->changed, &registry->lock);
    }
}

bool OpenReservation::registerRecord(void* record) { return registerHeld(record).status() == PLC_OK; }

LinkRef OpenReservation::registerHeld(void* record) {
    HandleRegistry* registry = registry_;
    LockGuard guard(&registry->lock);
    uint32_t before = registry->links->count;
    bool indexed = growIndex(registry, before + 1);
    if (indexed) registry->links->append(registry->links, &record);
    leave();
    announceChange(registry);
    if (!indexed || registry->links->count != before + 1) return LinkRef(nullptr, nullptr, PLC_SYSTEM_ERROR);
    LinkUse* use = useOf(registry, record);
    use->order = registry->nextOrder++;
    indexRecord(registry, record);
    addUsers(use, 1);
    return LinkRef(registry, record, PLC_OK);
}

namespace {

// The rest of a close, once the record is marked closing and the closer holds
// its kCloserUse of it.
CloseOutcome finishClose(HandleRegistry* registry, void* record, const LinkCloser& closer) {
    PlatformOps& ops = platformOps();
    LinkUse* use = useOf(registry, record);
    // Nobody new finds the record now; wake those inside and let them leave.
    if (othersOf(use) > 0 && closer.wakeWaiters) closer.wakeWaiters(record);
    {
        LockGuard guard(&registry->lock);
        while (othersOf(use) > 0) ops.condWait(&registry->changed, &registry->lock);
    }
    CloseOutcome outcome = closer.closeObject(record);
    if (!outcome.released) {
        LockGuard guard(&registry->lock);
        use->closing = 0;
        addUsers(use, -kCloserUse);
        announceChange(registry);
        return outcome;
    }
    {
        LockGuard guard(&registry->lock);
        unregisterRecord(registry, record);
        announceChange(registry);
    }
    if (closer.destroy) closer.destroy(record);
    ops.release(record);
    return outcome;
}

}  // namespace

PlcResult closeLink(HandleRegistry* registry, PlcHandle handle, const LinkCloser& closer) {
    return closeLinkOutcome(registry, handle, closer).result;
}

CloseOutcome closeLinkOutcome(HandleRegistry* registry, PlcHandle handle, const LinkCloser& closer) {
    if (!registriesReady()) return {PLC_SYSTEM_ERROR, false};
    void* record;
    {
        LockGuard guard(&registry->lock);
        record = firstUsableByHandle(registry, handle);
        if (!record) return {PLC_INVALID_HANDLE, false};
        LinkUse* use = useOf(registry, record);
        use->closing = 1;
        addUsers(use, kCloserUse);
    }
    return finishClose(registry, record, closer);
}

PlcResult closeHeldLink(LinkRef&& ref, const LinkCloser& closer) {
    if (!ref.record_) return ref.status_;
    HandleRegistry* registry = ref.registry_;
    void* record = ref.record_;
    {
        LockGuard guard(&registry->lock);
        LinkUse* use = useOf(registry, record);
        if (use->closing) return PLC_INVALID_HANDLE;  // ref's destructor gives the use back
        use->closing = 1;
        // The held use becomes the closer's.
        addUsers(use, kCloserUse - 1);
    }
    ref.record_ = nullptr;
    ref.registry_ = nullptr;
    return finishClose(registry, record, closer).result;
}

void wakeLinkWaiters(HandleRegistry* registry, PlcHandle handle, const LinkCloser& closer) {
    LinkRef ref = acquireLink(registry, handle);
    if (ref.status() == PLC_OK && closer.wakeWaiters) closer.wakeWaiters(ref.as<void>());
}

void* allocateRecord(size_t size) {
    void* record = platformOps().allocate(size);
    if (record) memset(record, 0, size);
    return record;
}

void releaseRecord(void* record) { platformOps().release(record); }
