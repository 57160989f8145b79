// The FX exchange: request self-check, purge or drain, one write or send,
// answer collection under the 3000 ms deadline, answer check and trace.
#include "fx_frames.h"
#include "fx_link.h"
#include "log.h"
#include "transport.h"

namespace {

// Carries one FX request to the PLC and judges its answer, over a serial port or a TCP socket.
// fxExchange validates the request before it takes the link's turn, lets the link's kind choose
// the transfer, and then passes a complete answer to checkAnswer and to the caller's optional data
// test. The turn lasts until the trace is written, so exchanges on one link do not mix. The
// transfer counts the bytes it received, which lets the trace of a failure show what did arrive.
PlcResult checkRequest(const uint8_t* request, int32_t requestLength, const uint8_t* answer, int32_t expectedLength) {
    if (!request || !answer || expectedLength < 1) return PLC_INVALID_ARGUMENT;
    // A framed answer needs its start, ETX and two checksum characters.
    if (expectedLength > 1 && expectedLength < 4) return PLC_INVALID_ARGUMENT;
    // The only one-byte request is ENQ, and it must expect a one-byte answer.
    if (requestLength == 1) return request[0] == kFxEnq && expectedLength == 1 ? PLC_OK : PLC_INVALID_ARGUMENT;
    if (requestLength < 4) return PLC_INVALID_ARGUMENT;
    // A wrong checksum in the request gives the same code as a bad answer, but nothing was sent
    // and nothing is traced.
    return fxChecksumMatches(request, requestLength) ? PLC_OK : PLC_BAD_RESPONSE;
}

PlcResult checkAnswer(const uint8_t* answer, int32_t expectedLength) {
    if (expectedLength == 1) return answer[0] == kFxAck ? PLC_OK : PLC_FAILED;
    // In an 8-byte answer ETX must stand at index 5, with the checksum at 6 and 7. Lengths 2 and 3
    // were refused by checkRequest, so the index is never negative.
    bool framed = answer[0] == kFxStx && answer[expectedLength - 3] == kFxEtx;
    return framed && fxChecksumMatches(answer, expectedLength) ? PLC_OK : PLC_BAD_RESPONSE;
}

// Serial transfer: purge, one write, reads until the answer is in or the
// deadline has passed. *received counts the answer bytes that arrived.
PlcResult serialTransfer(FxLink* link, const uint8_t* request, int32_t requestLength, uint8_t* answer,
                         int32_t expectedLength, int32_t* received) {
    PlatformOps& ops = platformOps();
    // Leftovers of an earlier exchange would otherwise be read as the start of this answer.
    ops.serialPurge(link->port, PLATFORM_PURGE_RXCLEAR);
    uint32_t written = 0;
    if (!ops.serialWrite(link->port, request, static_cast<uint32_t>(requestLength), &written) ||
        written != static_cast<uint32_t>(requestLength)) {
        // Mapped before the purge, so that an error set by the purge cannot replace that of the
        // write.
        PlcResult result = mapLinkError(LINK_SERIAL);
        ops.serialPurge(link->port, PLATFORM_PURGE_TXCLEAR);
        return result;
    }
    // The clock starts after the write, so the time spent sending does not shorten the wait for
    // the answer.
    int64_t deadlineStart = readDeadlineClock();
    while (*received < expectedLength) {
        uint32_t waitMs = 0;
        if (!answerTimeLeft(deadlineStart, &waitMs)) {
            ops.serialPurge(link->port, PLATFORM_PURGE_RXCLEAR);
            return PLC_TIMEOUT;
        }
        uint32_t count = 0;
        if (!ops.serialRead(link->port, answer + *received, static_cast<uint32_t>(expectedLength - *received), &count,
                            waitMs)) {
            // A read timeout is no failure here: bytes that came are counted below, and the loop
            // goes on until answerTimeLeft reports the deadline passed.
            if (ops.lastSystemError() != PLATFORM_ERROR_TIMEOUT) {
                PlcResult result = mapLinkError(LINK_SERIAL);
                ops.serialPurge(link->port, PLATFORM_PURGE_RXCLEAR);
                return result;
            }
        }
        // Keeps *received from passing expectedLength, on which the size of the next read depends.
        if (count > static_cast<uint32_t>(expectedLength - *received)) count = expectedLength - *received;
        *received += static_cast<int32_t>(count);
    }
    return PLC_OK;
}

}  // namespace

PlcResult fxExchange(FxLink* link, const uint8_t* request, int32_t requestLength, uint8_t* answer,
                     int32_t expectedLength, bool (*dataValid)(const uint8_t* answer)) {
    if (!link) return PLC_INVALID_ARGUMENT;
    PlcResult result = checkRequest(request, requestLength, answer, expectedLength);
    if (result != PLC_OK) return result;

    LinkTurn turn(&link->lock);
    if (!turn.taken()) return turn.failure();
    int64_t requestInstant = readMilliseconds();
    int32_t received = 0;
    if (link->kind == LINK_SERIAL) {
        result = serialTransfer(link, request, requestLength, answer, expectedLength, &received);
    } else if (link->kind == LINK_TCP) {
        result = exchangeOverTcp(link->sock, request, requestLength, answer, expectedLength, expectedLength, &received);
    } else {
        result = mapLinkError(link->kind);
    }
    if (result == PLC_OK) {
        result = checkAnswer(answer, expectedLength);
        // The data test sees only answers whose frame and checksum are good, and its refusal is
        // traced like the other failures.
        if (result == PLC_OK && dataValid && !dataValid(answer)) result = PLC_BAD_RESPONSE;
        received = expectedLength;
    }
    if (result != PLC_OK) {
        traceExchange(kFxTraceLines, result, request, requestLength, requestInstant, answer, received);
    }
    return result;
}
