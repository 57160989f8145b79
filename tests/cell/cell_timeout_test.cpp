// A silent PLC behind a cell: the family's time-out reaches the host unchanged.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cell_fixture.h"
#include "peer_net.h"

namespace {

class SilentCell : public CellFixture, public ::testing::WithParamInterface<CellKind> {};

TEST_P(SilentCell, NamedOperationTimesOut) {
    PlcHandle h = openCell(GetParam().type);
    simFor(GetParam().type).faults().silent = true;
    EXPECT_EQ(quelvoPlc_closeDoor(h), PLC_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SilentCell, ::testing::ValuesIn(kCellKinds),
                         [](const ::testing::TestParamInfo<CellKind>& info) { return std::string(info.param.name); });

}  // namespace

// Opens of different address texts never wait for one another, however many
// run at once: each ends with its own greeting's time-out.
TEST(ConcurrentOpens, ThirtyTwoSilentFxPeersAllTimeOutTogether) {
    const int kOpens = 32;
    peer::startNetworking();
    std::vector<peer::Socket> listeners;
    std::vector<std::string> addresses;
    for (int i = 0; i < kOpens; ++i) {
        uint16_t port = 0;
        // Connections complete in the backlog and are never read from: a silent PLC.
        listeners.push_back(peer::listenLoopback(0, &port));
        ASSERT_NE(listeners.back(), peer::kInvalidSocket);
        addresses.push_back("127.0.0.1:" + std::to_string(port));
    }
    std::vector<PlcResult> results(kOpens, PLC_OK);
    std::vector<int64_t> took(kOpens, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpens; ++i) {
        threads.emplace_back([&, i] {
            PlcHandle h = -1;
            int64_t start = peer::monotonicMs();
            // Half as cells, half straight through the family: both reserve their text.
            results[i] = i % 2 ? quelvoPlc_open(&h, PLC_TYPE_MITSUBISHI, addresses[i].c_str())
                               : mitsubishiPlc_open(&h, addresses[i].c_str());
            took[i] = peer::monotonicMs() - start;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kOpens; ++i) {
        EXPECT_EQ(results[i], PLC_TIMEOUT) << addresses[i];
        EXPECT_GE(took[i], 3000) << addresses[i];
        EXPECT_LE(took[i], 3100) << addresses[i];
    }
    for (peer::Socket s : listeners) peer::closeSocket(s);
}
