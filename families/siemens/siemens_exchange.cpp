// The Siemens exchange: drain, send, collect a fixed-length answer under the
// deadline, and the test that the answer echoes the command byte.
#include "log.h"
#include "siemens_link.h"
#include "transport.h"

PlcResult siemensExchange(SiemensLink* link, const uint8_t* request, int length, uint8_t* answer, int expected) {
    if (!link || !request || !answer || length <= 0 || expected <= 0) return PLC_INVALID_ARGUMENT;

    LinkTurn turn(&link->lock);
    if (!turn.taken()) return turn.failure();
    int64_t requestInstant = readMilliseconds();
    int received = 0;
    PlcResult result = exchangeOverTcp(link->sock, request, length, answer, expected, expected, &received);
    if (result != PLC_OK) {
        traceExchange(kSiemensTraceLines, result, request, length, requestInstant, answer, received);
        return result;
    }
    // The PLC's refusal is an answer like any other: not traced.
    return answer[0] == request[0] ? PLC_OK : PLC_FAILED;
}
