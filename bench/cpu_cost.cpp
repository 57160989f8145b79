// Socket calls answered from memory: the send computes the peer's answer once
// with the simulator protocol and replays it (with the Modbus transaction
// identifier of each request); the drain finds nothing, the wait is ready.
#include "cpu_cost.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "bench_peers.h"
#include "platform/platform.h"
#include "simulator.h"

namespace bench {

namespace {

// Replaces four socket entries of the platform table with functions working on one MemoryPeer,
// then times batches of exchanges for the subjects one after another. The session's send fills the
// pending bytes and its receives take them out. Both reach the peer through the memoryPeer
// pointer, which is set before the table is patched and cleared once it is restored. The table and
// the pointer are shared state without a lock, so no other thread may use the sockets meanwhile.
const int kRepetitions = 5;

struct MemoryPeer {
    std::unique_ptr<plcsim::Protocol> protocol;
    plcsim::PlcMemory memory;
    bool echoTransaction = false;
    plcsim::Bytes answer;  // computed from the first request
    uint8_t pending[512] = {};
    size_t length = 0;
    size_t offset = 0;
};

MemoryPeer* memoryPeer = nullptr;

int memorySend(PlatformSocket, const void* data, int length) {
    const uint8_t* request = static_cast<const uint8_t*>(data);
    MemoryPeer& p = *memoryPeer;
    // The first answer serves the peer's whole life, so a subject has to repeat the same request.
    // Computing it again would add the simulator's time to the exchanges being timed.
    if (p.answer.empty()) p.answer = p.protocol->answer(request, static_cast<size_t>(length), p.memory);
    p.length = std::min(p.answer.size(), sizeof p.pending);
    memcpy(p.pending, p.answer.data(), p.length);
    if (p.echoTransaction && length >= 2 && p.length >= 2) {
        p.pending[0] = request[0];
        p.pending[1] = request[1];
    }
    p.offset = 0;
    return length;
}

int memoryReceive(PlatformSocket, void* buffer, int length) {
    MemoryPeer& p = *memoryPeer;
    size_t n = std::min(static_cast<size_t>(length), p.length - p.offset);
    // All pending bytes are read. A timeout is reported rather than 0, which would mean that the
    // peer closed the link.
    if (n == 0) {
        platformOps().setSocketLastError(PLATFORM_WSAETIMEDOUT);
        return -1;
    }
    memcpy(buffer, p.pending + p.offset, n);
    p.offset += n;
    return static_cast<int>(n);
}

int memoryReceiveNoWait(PlatformSocket, void*, int) {
    platformOps().setSocketLastError(PLATFORM_WSAEWOULDBLOCK);
    return -1;
}

int memoryWaitReadable(PlatformSocket, uint32_t) { return 1; }

}  // namespace

bool measureLibraryCpu(const std::vector<CpuSubject>& subjects, int exchanges, std::map<std::string, double>* out) {
    PlatformOps saved = platformOps();
    bool ok = true;
    for (const CpuSubject& subject : subjects) {
        MemoryPeer peer;
        peer.protocol = makeProtocol(subject.operation->peer);
        peer.echoTransaction = benchPeerOf(subject.operation->peer)->numbersRequests;
        memoryPeer = &peer;
        PlatformOps& ops = platformOps();
        ops.socketSend = memorySend;
        ops.socketReceive = memoryReceive;
        ops.socketReceiveNoWait = memoryReceiveNoWait;
        ops.socketWaitReadable = memoryWaitReadable;

        ok = subject.session->exchange();  // computes the answer
        std::vector<double> perExchange;
        // With 1000 exchanges, five batches of 200. Fewer than five still give one per batch, so
        // the division below has no zero.
        int each = std::max(1, exchanges / kRepetitions);
        for (int r = 0; r < kRepetitions && ok; ++r) {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < each && ok; ++i) ok = subject.session->exchange();
            auto end = std::chrono::steady_clock::now();
            perExchange.push_back(std::chrono::duration<double, std::nano>(end - start).count() / each);
        }
        // Restored before ok is tested, so that a failed subject also leaves the real socket calls
        // in the table.
        platformOps() = saved;
        memoryPeer = nullptr;
        if (!ok) return false;
        // The middle of the five sorted means, index 2, so that one disturbed batch does not move
        // the figure.
        std::sort(perExchange.begin(), perExchange.end());
        (*out)[subject.operation->id] = perExchange[perExchange.size() / 2];
    }
    return true;
}

}  // namespace bench
