// The FX5U exchange: request self-test, transaction counter, drain and send,
// header then body under one deadline, and the answer checks.
#include <string.h>

#include "fx5u_frames.h"
#include "fx5u_link.h"
#include "log.h"
#include "transport.h"

namespace {

// The counter is read without the link's lock when a request is built, and
// written under it; both sides use atomic access so the read is never torn.
void storeTransaction(Fx5uLink* link, uint16_t value) {
    __atomic_store_n(&link->transactionCounter, value, __ATOMIC_RELAXED);
}

bool passesSelfTest(const uint8_t* request, int length) {
    return length >= kFx5uMinimumRequest && readBigEndian16(request + 4) == length - 6;
}

PlcResult collectFx5uAnswer(PlatformSocket sock, uint8_t* answer, int* received) {
    int64_t deadlineStart = readDeadlineClock();
    // The header and whatever came with it in one receive.
    PlcResult result = collectAnswerUpTo(sock, answer, 0, kFx5uHeaderSize, kFx5uAnswerSize, deadlineStart, received);
    if (result != PLC_OK) return result;
    int length = readBigEndian16(answer + 4);
    if (length < kFx5uSmallestLength || length > kFx5uLargestLength) {
        // No Modbus frame announces that (a unit byte with no function code
        // would pass every later check as success): refuse it and discard
        // what is on its way, along with what came after the header.
        drainSocket(sock);
        memset(answer + kFx5uHeaderSize, 0, static_cast<size_t>(*received - kFx5uHeaderSize));
        *received = kFx5uHeaderSize;
        return PLC_BAD_RESPONSE;
    }
    int frame = kFx5uHeaderSize + length - 1;
    if (*received < frame) return collectAnswer(sock, answer, *received, frame - *received, deadlineStart, received);
    // Bytes past the frame are what the next drain would discard; the decoders
    // must see zeros there, as for bytes the PLC never sent.
    memset(answer + frame, 0, static_cast<size_t>(*received - frame));
    *received = frame;
    return PLC_OK;
}

}  // namespace

uint16_t currentTransaction(const Fx5uLink* link) {
    return __atomic_load_n(&link->transactionCounter, __ATOMIC_RELAXED);
}

PlcResult fx5uExchange(Fx5uLink* link, const uint8_t* request, int length, uint8_t* answer, int* received) {
    if (!link || !request || !answer || !received) return PLC_INVALID_ARGUMENT;
    if (!passesSelfTest(request, length)) return PLC_INVALID_ARGUMENT;

    *received = 0;
    LinkTurn turn(&link->lock);
    if (!turn.taken()) return turn.failure();
    uint16_t transaction = readBigEndian16(request);
    if (transaction == currentTransaction(link)) storeTransaction(link, static_cast<uint16_t>(transaction + 1));
    int64_t requestInstant = readMilliseconds();

    PlcResult result = drainAndSend(link->sock, request, length);
    if (result == PLC_OK) {
        result = collectFx5uAnswer(link->sock, answer, received);
        if (result == PLC_OK && readBigEndian16(answer) != transaction) result = PLC_BAD_RESPONSE;
        // As whole numbers: a request function of 0x80 or more never matches.
        if (result == PLC_OK && static_cast<int>(answer[7]) == static_cast<int>(request[7]) + kFx5uExceptionFlag) {
            result = PLC_FAILED;
        }
    }
    if (result != PLC_OK) traceExchange(kFx5uTraceLines, result, request, length, requestInstant, answer, *received);
    return result;
}
