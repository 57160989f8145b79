// A TCP link set up by the library to a peer socket on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include "peer_net.h"
#include "transport.h"

namespace transport_test {

class LoopbackLink : public ::testing::Test {
protected:
    void SetUp() override {
        peer::startNetworking();
        uint16_t port = 0;
        listener = peer::listenLoopback(0, &port);
        ASSERT_NE(listener, peer::kInvalidSocket);
        char address[32];
        snprintf(address, sizeof address, "127.0.0.1:%u", static_cast<unsigned>(port));
        ASSERT_EQ(setUpTcpLink(address, &client), PLC_OK) << address;
        server = peer::acceptConnection(listener, kAnswerDeadlineMs);
        ASSERT_NE(server, peer::kInvalidSocket);
    }

    void TearDown() override {
        if (client != PLATFORM_INVALID_SOCKET) platformOps().socketClose(client);
        peer::closeSocket(server);
        peer::closeSocket(listener);
    }

    // Waits (bounded) until the library's side has `count` bytes queued or the close arrived.
    void waitForInput() { ASSERT_EQ(platformOps().socketWaitReadable(client, kAnswerDeadlineMs), 1); }

    void serverSends(const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(peer::sendAll(server, bytes.data(), bytes.size()));
    }

    // Reads exactly `count` bytes at the peer, within 3 s.
    std::vector<uint8_t> serverReceives(size_t count) {
        std::vector<uint8_t> got;
        for (int rounds = 0; rounds < 100 && got.size() < count; ++rounds) {
            if (peer::waitReadable(server, kAnswerDeadlineMs) != 1) break;
            uint8_t buffer[512];
            int n = peer::receive(server, buffer, sizeof buffer);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    peer::Socket listener = peer::kInvalidSocket;
    peer::Socket server = peer::kInvalidSocket;
    PlatformSocket client = PLATFORM_INVALID_SOCKET;
};

// The 12-byte Write Single Coil request of the traces.
inline std::vector<uint8_t> sampleRequest() { return {0, 0, 0, 0, 0, 6, 1, 5, 0, 0x0A, 0xFF, 0}; }

}  // namespace transport_test
