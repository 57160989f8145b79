// quelvo_wine_bench: the 32-bit DLL under Wine, measured against a raw Winsock
// client doing the same exchange (Write Single Coil, 12 bytes each way) on the
// same server, and against the same client under the deadline rules (socket
// time-outs set, the queue drained before each request). Run by quelvo_bench,
// which serves the FX5U peer natively:
//   quelvo_wine_bench.exe PORT ROUNDS BATCH
// prints "WINE <dll median us> <raw median us> <samples each> <rule floor median us>".
//   quelvo_wine_bench.exe --share PORT THREADS SECONDS
// runs THREADS threads flat out on one FX5U link and prints
// "SHARE <Jain index> <longest call ms> <lowest count / mean> <calls per second>".
#include <stdio.h>
#include <stdlib.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quelvo_vocabulary.h"

namespace {

typedef std::chrono::steady_clock Clock;

const int kBit = 10;

double median(std::vector<double>& samples) {
    if (samples.empty()) return 0;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
    return samples[samples.size() / 2];
}

// The floor: a blocking socket with TCP_NODELAY that sends the request and
// receives its answer, nothing else. Under the rules it also carries the
// 3000 ms send and receive time-outs and asks, before each request, what is
// queued (one FIONREAD), as the library must.
class RawClient {
public:
    explicit RawClient(bool underRules) : underRules_(underRules) {}
    bool open(uint16_t port) {
        sock_ = socket(AF_INET, SOCK_STREAM, 0);
        if (sock_ == INVALID_SOCKET) return false;
        BOOL on = TRUE;
        setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        if (underRules_) {
            DWORD timeoutMs = QUELVO_ANSWER_DEADLINE_MS;
            setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
            setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
        }
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(sock_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (sock_ != INVALID_SOCKET) closesocket(sock_);
    }
    bool exchange() {
        ++transaction_;
        unsigned char request[12] = {static_cast<unsigned char>(transaction_ >> 8),
                                     static_cast<unsigned char>(transaction_ & 0xFF),
                                     0,
                                     0,
                                     0,
                                     6,
                                     1,
                                     0x05,
                                     0,
                                     kBit,
                                     0xFF,
                                     0};
        if (underRules_) {
            u_long waiting = 0;
            if (ioctlsocket(sock_, FIONREAD, &waiting) == SOCKET_ERROR) return false;
            char stale[64];
            while (waiting > 0) {
                int n = recv(sock_, stale, static_cast<int>(std::min<u_long>(waiting, sizeof stale)), 0);
                if (n <= 0) return false;
                waiting -= static_cast<u_long>(n);
            }
        }
        if (send(sock_, reinterpret_cast<const char*>(request), 12, 0) != 12) return false;
        char answer[12];
        int got = 0;
        while (got < 12) {
            int n = recv(sock_, answer + got, 12 - got, 0);
            if (n <= 0) return false;
            got += n;
        }
        return answer[0] == static_cast<char>(request[0]) && answer[1] == static_cast<char>(request[1]);
    }

private:
    bool underRules_;
    SOCKET sock_ = INVALID_SOCKET;
    uint16_t transaction_ = 0;
};

int runShare(uint16_t port, int threads, double seconds) {
    std::string address = "127.0.0.1:" + std::to_string(port) + " share";
    PlcHandle handle = -1;
    if (mitsubishiFX5UPlc_open(&handle, address.c_str()) != PLC_OK) return 1;
    std::vector<unsigned long long> counts(static_cast<size_t>(threads), 0);
    std::vector<double> longest(static_cast<size_t>(threads), 0);
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    Clock::time_point stopAt;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            while (Clock::now() < stopAt) {
                Clock::time_point start = Clock::now();
                if (mitsubishiFX5UPlc_setM(handle, kBit, 1) != PLC_OK) {
                    failed = true;
                    break;
                }
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                longest[static_cast<size_t>(t)] = std::max(longest[static_cast<size_t>(t)], ms);
                ++counts[static_cast<size_t>(t)];
            }
        });
    }
    Clock::time_point start = Clock::now();
    stopAt = start + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    go = true;
    for (auto& t : pool) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    mitsubishiFX5UPlc_close(handle);
    if (failed) return 1;
    double sum = 0, squares = 0, most = 0;
    unsigned long long lowest = counts[0];
    for (int t = 0; t < threads; ++t) {
        double n = static_cast<double>(counts[static_cast<size_t>(t)]);
        sum += n;
        squares += n * n;
        lowest = std::min(lowest, counts[static_cast<size_t>(t)]);
        most = std::max(most, longest[static_cast<size_t>(t)]);
    }
    if (sum <= 0) return 1;
    printf("SHARE %.4f %.3f %.4f %.1f\n", sum * sum / (threads * squares), most,
           static_cast<double>(lowest) / (sum / threads), sum / elapsed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--share") {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
        int result = runShare(static_cast<uint16_t>(atoi(argv[2])), std::max(1, atoi(argv[3])), atof(argv[4]));
        WSACleanup();
        return result;
    }
    if (argc != 4) {
        fprintf(stderr, "usage: quelvo_wine_bench PORT ROUNDS BATCH\n");
        return 2;
    }
    uint16_t port = static_cast<uint16_t>(atoi(argv[1]));
    int rounds = std::max(1, atoi(argv[2]));
    int batch = std::max(1, atoi(argv[3]));
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    std::string address = "127.0.0.1:" + std::to_string(port);
    std::vector<double> dll;
    std::vector<double> raw;
    std::vector<double> ruleFloor;
    // One unrecorded round warms them all; each round connects afresh and
    // starts with the next client, so none always follows the same one.
    const int kClients = 3;
    for (int round = -1; round < rounds; ++round) {
        PlcHandle handle = -1;
        RawClient client(false);
        RawClient ruled(true);
        if (mitsubishiFX5UPlc_open(&handle, address.c_str()) != PLC_OK || !client.open(port) || !ruled.open(port)) {
            fprintf(stderr, "quelvo_wine_bench: cannot connect to %s\n", address.c_str());
            return 1;
        }
        for (int side = 0; side < kClients; ++side) {
            int turn = (side + round + kClients) % kClients;
            std::vector<double>& samples = turn == 0 ? dll : turn == 1 ? raw : ruleFloor;
            for (int b = 0; b < batch; ++b) {
                Clock::time_point start = Clock::now();
                bool ok = turn == 0   ? mitsubishiFX5UPlc_setM(handle, kBit, 1) == PLC_OK
                          : turn == 1 ? client.exchange()
                                      : ruled.exchange();
                double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                if (!ok) {
                    fprintf(stderr, "quelvo_wine_bench: an exchange failed\n");
                    return 1;
                }
                if (round >= 0) samples.push_back(us);
            }
        }
        mitsubishiFX5UPlc_close(handle);
    }
    size_t samples = dll.size();
    printf("WINE %.4f %.4f %zu %.4f\n", median(dll), median(raw), samples, median(ruleFloor));
    WSACleanup();
    return 0;
}
