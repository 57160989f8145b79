// Process attach and detach: the log state, the socket layer, the four
// registries and, at detach, every link still open.
#include "lifecycle.h"

#include "console.h"
#include "log.h"
#include "registry.h"

LibraryState libraryState = {};

namespace {

struct RegistryAnnouncement {
    HandleRegistry* registry;
    const char* initLine;
    const char* freeLine;
};

const RegistryAnnouncement kRegistries[] = {
    {&fxRegistry, "mitsubishiPlc_init\n", "mitsubishiPlc_free\n"},
    {&fx5uRegistry, "mitsubishiFX5UPlc_init\n", "mitsubishiFX5UPlc_free\n"},
    {&siemensRegistry, "siemensPlc_init\n", "siemensPlc_free\n"},
    {&cellRegistry, "quelvoPlc_init\n", "quelvoPlc_free\n"},
};

const uint16_t kSocketVersion22 = 0x0202;
const uint16_t kSocketVersion20 = 0x0002;

void startSocketLayer() {
    if (libraryState.socketLayerStarted) return;
    PlatformOps& ops = platformOps();
    uint16_t granted = 0;
    int result = ops.socketStartup(kSocketVersion22, &granted);
    if (result != 0) result = ops.socketStartup(kSocketVersion20, &granted);
    if (result != 0) {
        writeErrorLine("WSAStartup failed");
        return;
    }
    if ((granted & 0xFF) >= 2) {
        libraryState.socketLayerStarted = 1;
        return;
    }
    writeErrorLine("Winsock version not supported");
    ops.socketCleanup();
}

void stopSocketLayer() {
    if (!libraryState.socketLayerStarted) return;
    if (platformOps().socketCleanup() != 0) writeErrorLine("WSACleanup failed");
    libraryState.socketLayerStarted = 0;
}

void closePortOrSocket(int32_t kind, PlatformHandle port, PlatformSocket sock) {
    PlatformOps& ops = platformOps();
    if (kind == LINK_SERIAL) {
        if (port == PLATFORM_INVALID_HANDLE || port == nullptr) return;
        ops.serialPurge(port, PLATFORM_PURGE_TXABORT | PLATFORM_PURGE_RXABORT | PLATFORM_PURGE_TXCLEAR |
                                  PLATFORM_PURGE_RXCLEAR);
        ops.serialCancelIo(port);
        ops.serialClose(port);
    } else if (kind == LINK_TCP) {
        ops.socketClose(sock);
    }
}

// Frees one record of the registry, closing what it holds without any family close.
void releaseRecord(HandleRegistry* registry, void* record) {
    PlatformOps& ops = platformOps();
    if (registry == &fxRegistry) {
        FxLink* link = static_cast<FxLink*>(record);
        closePortOrSocket(link->kind, link->port, link->sock);
        ops.lockDelete(&link->lock);
    } else if (registry == &fx5uRegistry) {
        Fx5uLink* link = static_cast<Fx5uLink*>(record);
        closePortOrSocket(link->kind, link->port, link->sock);
        ops.lockDelete(&link->lock);
    } else if (registry == &siemensRegistry) {
        SiemensLink* link = static_cast<SiemensLink*>(record);
        if (link->kind == LINK_TCP) ops.socketClose(link->sock);
        ops.lockDelete(&link->lock);
    }
    // A cell record holds nothing: its family link was released with its family.
    ops.release(record);
}

void tearDownRegistry(const RegistryAnnouncement& entry) {
    HandleRegistry* registry = entry.registry;
    if (registry->links) {
        platformOps().lockEnter(&registry->lock);
        DynArray* links = registry->links;
        for (uint32_t i = 0; i < links->count; ++i) {
            void* record = *reinterpret_cast<void**>(links->data + static_cast<size_t>(i) * links->elemSize);
            releaseRecord(registry, record);
        }
        destroyRegistry(registry);
        platformOps().lockLeave(&registry->lock);
        platformOps().lockDelete(&registry->lock);
    }
    writeConsoleLine(entry.freeLine);
}

}  // namespace

void libraryAttach() {
    setUpLogState();
    startSocketLayer();
    bool allReady = true;
    for (const RegistryAnnouncement& entry : kRegistries) {
        if (!createRegistry(entry.registry)) allReady = false;
        writeConsoleLine(entry.initLine);
    }
    // Without all four registries every export answers PLC_SYSTEM_ERROR.
    libraryState.registriesReady = allReady ? 1 : 0;
}

void libraryDetach() {
    stopSocketLayer();
    libraryState.registriesReady = 0;
    for (const RegistryAnnouncement& entry : kRegistries) tearDownRegistry(entry);
    resetLogState();
}
