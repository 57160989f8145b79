// The one open of a family link, for every family record with the fields
// `handle`, `sock`, `kind`, `address`, `lock` and `use` (and `port` where the
// family has serial links): the duplicate rule, the family's set-up of its
// port or socket, the record, its registration and the family's greeting.
#pragma once

#include <string.h>

#include <utility>

#include "link_lock.h"
#include "registry.h"
#include "rollback.h"

// What a family sets up for an address text before the record exists.
struct LinkObject {
    int32_t kind;         // LINK_SERIAL or LINK_TCP
    PlatformHandle port;  // a serial link's port; null for a TCP link
    PlatformSocket sock;  // a TCP link's socket; 0 for a serial link
};

// How a family opens a link: its steps of its own around the shared ones.
template <class Record>
struct LinkOpening {
    HandleRegistry* registry;
    // Sets up the port or socket the address text names, once the duplicate
    // rule has let the open go on; anything but PLC_OK is the open's result.
    PlcResult (*setUp)(const char* address, LinkObject* object);
    // Closes what setUp made, when the open gives up before the record is listed.
    void (*release)(const LinkObject& object);
    // Null, or a first exchange on the listed link: a failure closes the link
    // again through `closer` and is the open's result.
    PlcResult (*greet)(Record* link);
    const LinkCloser* closer;
};

namespace linkopen {

// A record of a family without serial links may have no `port`.
template <class Record>
auto storePort(Record* link, PlatformHandle port, int) -> decltype(void(link->port = port)) {
    link->port = port;
}
template <class Record>
void storePort(Record*, PlatformHandle, long) {}

// The set-up's object with the family that knows how to close it.
template <class Record>
struct SetUp {
    const LinkOpening<Record>* opening;
    LinkObject object;
};

template <class Record>
void releaseObject(void* setUp) {
    const SetUp<Record>* made = static_cast<const SetUp<Record>*>(setUp);
    made->opening->release(made->object);
}

}  // namespace linkopen

// Deletes the record's lock: the last undo of an open, and the closers' end of a record.
template <class Record>
void destroyLinkLock(void* record) {
    linkLockDelete(&static_cast<Record*>(record)->lock);
}

// The open of every family: PLC_OK with *handle written, or the first
// failure with everything made so far undone (the object, the record, its
// lock), last first. Fields the record has besides those above stay zero.
// With `held`, the new link comes back held, so that the caller can close
// exactly this link even if another thread closes it meanwhile.
template <class Record>
PlcResult openLink(const LinkOpening<Record>& opening, PlcHandle* handle, const char* address, LinkRef* held) {
    OpenReservation reservation;
    PlcResult result = reservation.begin(opening.registry, handle, address);
    if (result != PLC_OK) return result;

    Rollback<3> undo;
    linkopen::SetUp<Record> made = {&opening, {LINK_TCP, nullptr, PLATFORM_INVALID_SOCKET}};
    result = opening.setUp(address, &made.object);
    if (result != PLC_OK) return result;
    undo.push(linkopen::releaseObject<Record>, &made);

    Record* link = static_cast<Record*>(allocateRecord(sizeof(Record)));
    if (!link) return PLC_SYSTEM_ERROR;
    undo.push(releaseRecord, link);
    const LinkObject& object = made.object;
    link->handle = object.kind == LINK_SERIAL ? makeHandle(object.port) : makeHandle(object.sock);
    link->kind = object.kind;
    link->sock = object.sock;
    linkopen::storePort(link, object.port, 0);
    strcpy(link->address, address);  // fits: begin() refused longer texts
    if (linkLockInit(&link->lock) != 0) return PLC_SYSTEM_ERROR;
    undo.push(destroyLinkLock<Record>, link);

    PlcHandle newHandle = link->handle;
    // Listed before the greeting, and held: another thread may find and close
    // it meanwhile, but its record and its port or socket stay this open's.
    LinkRef use = reservation.registerHeld(link);
    if (use.status() != PLC_OK) return PLC_SYSTEM_ERROR;
    undo.keep();  // listed: from here on only a close undoes it

    if (opening.greet) {
        result = opening.greet(link);
        if (result != PLC_OK) {
            // A thread that closed the link meanwhile finishes that close itself.
            closeHeldLink(std::move(use), *opening.closer);
            return result;
        }
    }
    *handle = newHandle;
    if (held) *held = std::move(use);
    return PLC_OK;
}
