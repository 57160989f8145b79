// The set-up and release of a link's socket before its record is listed.
#include "tcp_link.h"

PlcResult connectLinkObject(const char* address, LinkObject* object) {
    object->kind = LINK_TCP;
    object->port = nullptr;
    return setUpTcpLink(address, &object->sock);
}

void releaseTcpObject(const LinkObject& object) { platformOps().socketClose(object.sock); }

PlcResult setUpTcpObject(const char* address, LinkObject* object) {
    // Checked before any connection is tried.
    if (isSerialAddress(address)) return PLC_NOT_SUPPORTED;
    return connectLinkObject(address, object);
}
