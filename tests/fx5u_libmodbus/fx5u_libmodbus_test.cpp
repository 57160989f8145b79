// The FX5U family against an independent Modbus TCP server: libmodbus
// serving its own register mapping on loopback.
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "include/quelvo.h"
#include "peer_net.h"

namespace {

const int kCoils = 2000;  // the most one Read Coils may ask for
// Registers 0 to 999 exist, so 999 is the last that succeeds and 1000 the first that is refused.
const int kRegisters = 1000;
// Bounds each wait of the serving thread, so stop() is noticed after about one such wait.
const int kPollMs = 50;

// Accepts one connection and lets libmodbus answer on it until stopped.
class LibmodbusPeer {
public:
    // The two zeros leave out discrete inputs and input registers. The coils and holding registers
    // all start at 0.
    LibmodbusPeer() : mapping_(modbus_mapping_new(kCoils, 0, kRegisters, 0)) {}
    ~LibmodbusPeer() {
        // The serving thread answers out of the mapping, so it must be joined before the mapping
        // is freed.
        stop();
        modbus_mapping_free(mapping_);
    }

    bool start() {
        if (!mapping_) return false;
        peer::startNetworking();
        listener_ = peer::listenLoopback(0, &port_);
        if (listener_ == peer::kInvalidSocket) return false;
        // Set before the thread starts, since serve() gives up as soon as it finds this false.
        running_ = true;
        thread_ = std::thread(&LibmodbusPeer::serve, this);
        return true;
    }

    // May run twice, from TearDown() and again from the destructor: the second time there is no
    // thread to join and no listener to close.
    void stop() {
        running_ = false;
        // The thread may still be waiting on the listener, so the join comes before the close.
        if (thread_.joinable()) thread_.join();
        if (listener_ != peer::kInvalidSocket) peer::closeSocket(listener_);
        listener_ = peer::kInvalidSocket;
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The mapping is shared with the serving thread.
    uint8_t coil(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        return mapping_->tab_bits[n];
    }
    void setCoil(int n, uint8_t on) {
        std::lock_guard<std::mutex> lock(mutex_);
        mapping_->tab_bits[n] = on;
    }
    uint16_t reg(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        return mapping_->tab_registers[n];
    }
    void setReg(int n, uint16_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        mapping_->tab_registers[n] = value;
    }
    int answered() const { return answered_.load(); }

private:
    // Serves a single connection and then ends, so a client that closes its link cannot open a
    // second one to the same peer.
    void serve() {
        peer::Socket sock = peer::kInvalidSocket;
        while (running_ && sock == peer::kInvalidSocket) sock = peer::acceptConnection(listener_, kPollMs);
        if (sock == peer::kInvalidSocket) return;
        // Creating the context connects nothing; the accepted socket is handed to it below.
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
        modbus_set_slave(ctx, 1);
        modbus_set_socket(ctx, static_cast<int>(sock));
        // Bounded waits, so that stop() is seen.
        modbus_set_indication_timeout(ctx, 0, kPollMs * 1000);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (running_) {
            int length = modbus_receive(ctx, query);
            if (length > 0) {
                // Held through the reply, because modbus_reply reads or writes the mapping that
                // the test's accessors share.
                std::lock_guard<std::mutex> lock(mutex_);
                ++answered_;  // before the reply, which the library waits for
                modbus_reply(ctx, query, length, mapping_);
            } else if (length < 0 && errno != ETIMEDOUT) {
                break;  // the library closed its link
            }
        }
        // Closes the accepted socket, which modbus_free would leave open; the listener stays with
        // stop().
        modbus_close(ctx);
        modbus_free(ctx);
    }

    modbus_mapping_t* mapping_;
    std::mutex mutex_;
    std::atomic<bool> running_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
    peer::Socket listener_ = peer::kInvalidSocket;
    uint16_t port_ = 0;
};

// Each test gets its own peer, with a zeroed mapping, and a newly opened link.
class Fx5uLibmodbus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.start());
        ASSERT_EQ(mitsubishiFX5UPlc_open(&handle_, peer_.address().c_str()), PLC_OK);
    }
    void TearDown() override {
        EXPECT_EQ(mitsubishiFX5UPlc_close(handle_), PLC_OK);
        peer_.stop();
    }
    LibmodbusPeer peer_;
    PlcHandle handle_ = -1;
};

TEST_F(Fx5uLibmodbus, CoilsAgreeWithTheMapping) {
    // 0 and 159 are the ends of what getM returns; 200 and 255 lie past it and are checked only in
    // the mapping.
    const int on[] = {0, 10, 99, 159, 200, 255};
    for (int bit : on) ASSERT_EQ(mitsubishiFX5UPlc_setM(handle_, bit, 1), PLC_OK) << bit;
    for (int bit : on) EXPECT_EQ(peer_.coil(bit), 1) << bit;
    ASSERT_EQ(mitsubishiFX5UPlc_setM(handle_, 10, 0), PLC_OK);
    EXPECT_EQ(peer_.coil(10), 0);
    // Set on the peer's side, across a byte boundary: 31 is the last bit of its byte, 32 the first
    // of the next.
    peer_.setCoil(31, 1);
    peer_.setCoil(32, 1);

    char text[161];
    ASSERT_EQ(mitsubishiFX5UPlc_getM(handle_, text), PLC_OK);
    ASSERT_EQ(strlen(text), 160u);
    for (int i = 0; i < 160; ++i) EXPECT_EQ(text[i], peer_.coil(i) ? '1' : '0') << "M" << i;
    // Coil 0 is on and coil 10 was switched off again, hence a one and ten zeros.
    EXPECT_EQ(std::string(text).substr(0, 11), "10000000000");
    EXPECT_EQ(text[159], '1');
}

TEST_F(Fx5uLibmodbus, RegistersAgreeWithTheMapping) {
    // 258 is 0x0102 and would read 513 with its bytes swapped; 0x8001 and 65535 would turn
    // negative if sign-extended.
    struct Case {
        int32_t reg;
        int32_t value;
    } cases[] = {{0, 0}, {1, 258}, {500, 0x8001}, {998, 127}, {999, 65535}};
    for (auto& c : cases) {
        ASSERT_EQ(mitsubishiFX5UPlc_setD(handle_, c.reg, c.value), PLC_OK) << c.reg;
        EXPECT_EQ(peer_.reg(c.reg), c.value) << c.reg;
        int32_t read = -1;
        ASSERT_EQ(mitsubishiFX5UPlc_getD(handle_, c.reg, &read), PLC_OK) << c.reg;
        EXPECT_EQ(read, c.value) << c.reg;
    }
    // Written by the peer, so a mistake that setD and getD share cannot cancel out.
    peer_.setReg(123, 4321);
    int32_t read = -1;
    ASSERT_EQ(mitsubishiFX5UPlc_getD(handle_, 123, &read), PLC_OK);
    EXPECT_EQ(read, 4321);
}

TEST_F(Fx5uLibmodbus, RawFramesAreServedLikeBuiltOnes) {
    // The identifier of the first built request is 0, so this raw frame uses it up.
    ASSERT_EQ(mitsubishiFX5UPlc_sendString(handle_, "0000 0000 0006 01 06 0007 1234"), PLC_OK);
    EXPECT_EQ(peer_.reg(7), 0x1234);
    ASSERT_EQ(mitsubishiFX5UPlc_setD(handle_, 8, 0x5678), PLC_OK);
    EXPECT_EQ(peer_.reg(8), 0x5678);
    // One request for each call, so nothing was sent twice.
    EXPECT_EQ(peer_.answered(), 2);
}

TEST_F(Fx5uLibmodbus, AddressesOutsideTheMappingAreRefusedByThePeer) {
    int32_t read = -7;
    EXPECT_EQ(mitsubishiFX5UPlc_setD(handle_, kRegisters, 1), PLC_FAILED);
    EXPECT_EQ(mitsubishiFX5UPlc_getD(handle_, 5000, &read), PLC_FAILED);
    // A refused read leaves the caller's variable as it was.
    EXPECT_EQ(read, -7);
    // The link goes on after the exceptions.
    ASSERT_EQ(mitsubishiFX5UPlc_setD(handle_, 2, 22), PLC_OK);
    EXPECT_EQ(peer_.reg(2), 22);
}

// The longest answers libmodbus sends; it never announces more than 253, and
// refuses reads that would need more with an exception.
TEST_F(Fx5uLibmodbus, AnswersUpToTheLargestFrameAreAccepted) {
    struct Case {
        uint8_t function;
        int count;
        // Counts unit, function, byte count and data: 123 registers give 3 + 246 = 249, and 1985
        // coils need 249 bytes, giving 252. An exception is unit, function and code, so 3.
        int lengthField;  // what the peer's answer announces
        PlcResult expected;
    } cases[] = {
        {0x03, 123, 249, PLC_OK},  {0x03, 124, 251, PLC_OK},  {0x03, 125, 253, PLC_OK},   {0x01, 1977, 251, PLC_OK},
        {0x01, 1985, 252, PLC_OK}, {0x01, 2000, 253, PLC_OK}, {0x03, 126, 3, PLC_FAILED}, {0x01, 2001, 3, PLC_FAILED},
    };
    peer_.setCoil(1999, 1);
    // Goes up by one with each frame, starting at the 0 that a new link expects.
    uint16_t transaction = 0;
    for (auto& c : cases) {
        char text[64];
        snprintf(text, sizeof text, "%04X 0000 0006 01 %02X 0000 %04X", transaction++, c.function, c.count);
        EXPECT_EQ(mitsubishiFX5UPlc_sendString(handle_, text), c.expected) << text << " (" << c.lengthField << ")";
    }
    // The link goes on with the built requests.
    ASSERT_EQ(mitsubishiFX5UPlc_setD(handle_, 3, 33), PLC_OK);
    EXPECT_EQ(peer_.reg(3), 33);
}

}  // namespace
