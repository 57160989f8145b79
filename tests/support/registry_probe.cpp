// The registry probe of the suites.
#include "registry_probe.h"

#include <string.h>

namespace {

// Looks records up in a registry and lists new ones for assertions. Both lookups hand a match to
// one shared scan, which walks the list under the registry's lock and returns the first hit.
// Listing reserves the record's address text, read at the registry's addressOffset inside the
// record, and then registers the record through that reservation.
const char* addressOf(const HandleRegistry* registry, const void* record) {
    return static_cast<const char*>(record) + registry->addressOffset;
}

template <class Match>
void* firstListed(HandleRegistry* registry, Match match) {
    // A registry that is not ready gives null before its lock or its list is touched.
    if (!registry->ready) return nullptr;
    LockGuard guard(&registry->lock);
    for (uint32_t i = 0; i < registry->links->count; ++i) {
        void* record = recordAt(registry, i);
        if (match(record)) return record;
    }
    return nullptr;
}

}  // namespace

void* listedByHandle(HandleRegistry* registry, PlcHandle handle) {
    return firstListed(registry, [handle](void* record) {
        PlcHandle listed;
        memcpy(&listed, record, sizeof listed);  // every record starts with its handle
        return listed == handle;
    });
}

void* listedByAddress(HandleRegistry* registry, const char* address) {
    if (!address) return nullptr;
    return firstListed(registry,
                       [registry, address](void* record) { return strcmp(addressOf(registry, record), address) == 0; });
}

bool listRecord(HandleRegistry* registry, void* record) {
    OpenReservation reservation;
    PlcHandle existing = 0;
    // The address text must already be in the record, because the key to reserve is read from
    // there.
    if (reservation.begin(registry, &existing, addressOf(registry, record)) != PLC_OK) return false;
    return reservation.registerRecord(record);
}

bool isLookupLock(const HandleRegistry* registry, const PlatformLock* lock) { return lock == &registry->lock; }
