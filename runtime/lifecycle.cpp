// Process attach and detach: the log state, the socket layer, the registries
// of the family table and of the cell and, at detach, every link still open.
#include "lifecycle.h"

#include <stdio.h>

#include "console.h"
#include "family.h"
#include "log.h"
#include "registry.h"

LibraryState libraryState = {};

namespace {

// Console lines are short: an export prefix and "_init" or "_free".
const size_t kConsoleLineSize = 64;

void announce(const RegistryRow& row, const char* suffix) {
    char line[kConsoleLineSize];
    snprintf(line, sizeof line, "%s_%s\n", row.consoleName, suffix);
    writeConsoleLine(line);
}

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

void tearDown(const RegistryRow& row) {
    // A cell record holds nothing: its family link was released with its family.
    tearDownRegistry(row.registry, row.closer);
    announce(row, "free");
}

// Every registry in the order of the console lines: the families, then the cell.
template <class Visit>
void forEachRegistry(Visit visit) {
    for (size_t i = 0; i < kPlcFamilyCount; ++i) visit(kPlcFamilies[i]->links);
    visit(kCellRegistryRow);
}

}  // namespace

void libraryAttach() {
    setUpLogState();
    startSocketLayer();
    bool allReady = true;
    forEachRegistry([&allReady](const RegistryRow& row) {
        if (!createRegistry(row.registry)) allReady = false;
        announce(row, "init");
    });
    // Without every registry every export answers PLC_SYSTEM_ERROR.
    setRegistriesReady(allReady);
}

void libraryDetach() {
    stopSocketLayer();
    setRegistriesReady(false);
    forEachRegistry(tearDown);
    resetLogState();
}
