// Set-up and release of an FX link's serial port.
#include "fx_serial.h"

#include "transport.h"

namespace {

// Used on release: the two abort flags end reads and writes still outstanding, and the two clear
// flags empty the queues.
const uint32_t kPurgeAll =
    PLATFORM_PURGE_TXABORT | PLATFORM_PURGE_RXABORT | PLATFORM_PURGE_TXCLEAR | PLATFORM_PURGE_RXCLEAR;
const uint32_t kPurgeBothQueues = PLATFORM_PURGE_RXCLEAR | PLATFORM_PURGE_TXCLEAR;

}  // namespace

PlcResult openSerialPort(const char* name, int32_t baudRate, PlatformHandle* port) {
    if (!name || !port) return PLC_INVALID_ARGUMENT;
    PlatformOps& ops = platformOps();
    PlatformHandle opened = ops.serialOpen(name);
    if (opened == PLATFORM_INVALID_HANDLE) return PLC_FAILED;
    // Until the queues exist a failure closes the handle directly. Later failures go through
    // releaseSerialPort, which purges and cancels first.
    if (!ops.serialSetupQueues(opened, kFxSerialQueueBytes, kFxSerialQueueBytes)) {
        ops.serialClose(opened);
        return PLC_FAILED;
    }
    ops.serialPurge(opened, kPurgeBothQueues);
    if (!ops.serialSetLine(opened, baudRate)) {
        releaseSerialPort(opened);
        return PLC_SYSTEM_ERROR;
    }
    ops.serialPurge(opened, kPurgeBothQueues);
    ops.serialPurge(opened, PLATFORM_PURGE_RXCLEAR);
    if (!ops.serialSetTimeouts(opened, kAnswerDeadlineMs)) {
        releaseSerialPort(opened);
        return PLC_SYSTEM_ERROR;
    }
    *port = opened;
    // The handle is handed over only here, so after any failure the caller's variable is unchanged
    // and there is nothing to close.
    return PLC_OK;
}

bool releaseSerialPort(PlatformHandle port) {
    PlatformOps& ops = platformOps();
    // Purge and cancel need a valid handle, so both come before the close.
    ops.serialPurge(port, kPurgeAll);
    ops.serialCancelIo(port);
    return ops.serialClose(port) != 0;
}
