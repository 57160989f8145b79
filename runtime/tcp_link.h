// The open and the closer of a link on a TCP socket, for every family record
// with the fields `handle`, `sock`, `kind`, `address` and `lock`.
#pragma once

#include "link_lock.h"
#include "link_open.h"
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

// The closer of a family whose links are all TCP links.
template <class Record>
constexpr LinkCloser tcpLinkCloser() {
    return {closeLinkSocket<Record>, wakeSocketLinkWaiters<Record>, destroyLinkLock<Record>};
}

// The TCP part of a family's set-up: connects the socket the address text names.
PlcResult connectLinkObject(const char* address, LinkObject* object);
// Closes the socket of a link that was never listed.
void releaseTcpObject(const LinkObject& object);
// The set-up of a TCP-only family: it refuses serial texts, then connects.
PlcResult setUpTcpObject(const char* address, LinkObject* object);

// How a TCP-only family opens its links: no greeting.
template <class Record>
constexpr LinkOpening<Record> tcpLinkOpening(HandleRegistry* registry, const LinkCloser* closer) {
    return {registry, setUpTcpObject, releaseTcpObject, nullptr, closer};
}
