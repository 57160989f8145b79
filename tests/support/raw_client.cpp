// What a raw client of a simulated PLC receives.
#include "raw_client.h"

// One deadline covers the whole call, so data arriving in pieces does not extend it. On a timeout
// both `closed` and `failed` stay false, and the bytes that came are still returned.
Received receiveFor(peer::Socket sock, size_t wanted, int timeoutMs) {
    Received r;
    int64_t end = peer::monotonicMs() + timeoutMs;
    while (r.bytes.size() < wanted) {
        int left = static_cast<int>(end - peer::monotonicMs());
        if (left <= 0 || peer::waitReadable(sock, left) != 1) break;
        uint8_t buffer[512];
        int n = peer::receive(sock, buffer, sizeof buffer);
        if (n == 0) {
            r.closed = true;
            break;
        }
        if (n < 0) {
            r.failed = true;
            break;
        }
        // A receive takes up to 512 bytes, so the result can hold more than `wanted`.
        r.bytes.insert(r.bytes.end(), buffer, buffer + n);
        r.pieces.push_back(static_cast<size_t>(n));
    }
    return r;
}
