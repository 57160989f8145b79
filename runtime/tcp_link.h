// The open and the closer of a link on a TCP socket, for every family record
// with the fields `handle`, `sock`, `kind`, `address` and `lock`.
#pragma once

#include <string.h>

#include <utility>

#include "link_lock.h"
#include "registry.h"
#include "transport.h"

// Closes the link's socket; a failed close keeps the record unless it released the socket.
template <class Record>
CloseOutcome closeLinkSocket(void* record) {
    if (platformOps().socketClose(static_cast<Record*>(record)->sock) == 0) return {PLC_OK, true};
    return {PLC_SYSTEM_ERROR, failedSocketCloseReleased()};
}

// Sends away the threads waiting for their turn, then wakes the exchange
// blocked on the link's socket: in that order, so that no waiter takes a turn
// on the shut connection when the exchange ends.
template <class Record>
void wakeSocketLinkWaiters(void* record) {
    linkLockEndWaits(&static_cast<Record*>(record)->lock);
    platformOps().socketShutdown(static_cast<Record*>(record)->sock);
}

template <class Record>
void destroyLinkLock(void* record) {
    linkLockDelete(&static_cast<Record*>(record)->lock);
}

// The closer of a family whose links are all TCP links.
template <class Record>
constexpr LinkCloser tcpLinkCloser() {
    return {closeLinkSocket<Record>, wakeSocketLinkWaiters<Record>, destroyLinkLock<Record>};
}

// The whole open of a TCP-only family: the reservation, the refusal of serial
// texts, the connection, and a registered record. Fields the record has besides
// the five above stay zero. Each failure closes and frees what it had made.
// With `held`, the new record comes back held, so that the caller can close
// exactly this link even if another thread closes it meanwhile.
template <class Record>
PlcResult openTcpLink(HandleRegistry* registry, PlcHandle* handle, const char* address, LinkRef* held = nullptr) {
    OpenReservation reservation;
    PlcResult result = reservation.begin(registry, handle, address);
    if (result != PLC_OK) return result;
    if (isSerialAddress(address)) return PLC_NOT_SUPPORTED;
    PlatformSocket sock = PLATFORM_INVALID_SOCKET;
    result = setUpTcpLink(address, &sock);
    if (result != PLC_OK) return result;

    Record* link = static_cast<Record*>(allocateRecord(sizeof(Record)));
    if (!link) {
        platformOps().socketClose(sock);
        return PLC_SYSTEM_ERROR;
    }
    link->handle = makeHandle(sock);
    link->sock = sock;
    link->kind = LINK_TCP;
    strcpy(link->address, address);  // fits: begin refused longer texts
    if (linkLockInit(&link->lock) != 0) {
        platformOps().socketClose(sock);
        platformOps().release(link);
        return PLC_SYSTEM_ERROR;
    }
    PlcHandle newHandle = link->handle;
    LinkRef use = reservation.registerHeld(link);
    if (use.status() != PLC_OK) {
        linkLockDelete(&link->lock);
        platformOps().socketClose(sock);
        platformOps().release(link);
        return PLC_SYSTEM_ERROR;
    }
    *handle = newHandle;
    if (held) *held = std::move(use);
    return PLC_OK;
}
