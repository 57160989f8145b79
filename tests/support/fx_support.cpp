// Support of the FX programming-port suites.
#include "fx_support.h"

#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include "peer_net.h"
#include "tests/support/library_records.h"

namespace fx_test {

namespace {

const int kBaudRate = 9600;
const int kHandshakeWaitMs = 2000;

#if defined(_WIN32)
// Library end, peer end and lock file of each pair. Suites run in parallel
// processes; a COM pair serves one at a time.
struct ComPairNames {
    const char* library;
    const char* peer;
    const char* lockName;
};
// The order matters: namesOf() takes the first entry for ComPair::Low and the second for any other
// value.
const ComPairNames kComPairs[] = {
    {"COM7", "COM8", "quelvo_fx_com_pair.lock"},
    {"COM12", "COM13", "quelvo_fx_com12_pair.lock"},
};
const int kComPairWaitMs = 100000;

const ComPairNames& namesOf(ComPair pair) { return kComPairs[pair == ComPair::Low ? 0 : 1]; }

// A file opened to deny others, held while this process uses the pair.
bool acquireComPair(const ComPairNames& names, int* fd) {
    const char* temp = getenv("TEMP");
    std::string path = std::string(temp ? temp : ".") + "\\" + names.lockName;
    int64_t end = nowMs() + kComPairWaitMs;
    // The open descriptor is the lock, not the existence of the file, so a file left behind by an
    // earlier run blocks nobody. While one process holds it, opening it elsewhere fails and is
    // retried every 50 ms.
    while (_sopen_s(fd, path.c_str(), _O_CREAT | _O_RDWR, _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0) {
        *fd = -1;
        // Checked after a failed attempt, so the lock is tried at least once.
        if (nowMs() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
#endif

}  // namespace

std::string lineName(const ::testing::TestParamInfo<Line>& info) { return info.param == Line::Tcp ? "Tcp" : "Serial"; }

void PrintTo(Line line, std::ostream* out) { *out << (line == Line::Tcp ? "Tcp" : "Serial"); }

uint8_t startByteOf(Line line) { return line == Line::Tcp ? 0x82 : 0x02; }

// Turns a frame written for the serial line into its form on `line` by replacing the first byte
// alone: 02 30 becomes 82 30 on Tcp. An empty frame stays empty.
Bytes onLine(Line line, Bytes serialFrame) {
    if (!serialFrame.empty()) serialFrame[0] = startByteOf(line);
    return serialFrame;
}

Bytes CannedFx::answer(const uint8_t* request, size_t length, plcsim::PlcMemory&) {
    // A lone ENQ is acknowledged so that the handshake passes; every other request, even a longer
    // one starting with ENQ, gets the canned answer.
    if (length == 1 && request[0] == plcsim::FxProtocol::kEnq) return Bytes{plcsim::FxProtocol::kAck};
    return answer_;
}

Bytes framedAnswer(const std::string& characters) { return plcsim::fxFrame(plcsim::FxProtocol::kStx, characters); }

SerialLine::~SerialLine() {
#if defined(_WIN32)
    // The pair stays locked for the life of this object, not just for one start().
    if (lockFd_ >= 0) _close(lockFd_);
#endif
}

bool SerialLine::start(plcsim::Simulator& sim, std::string* whyNot) {
#if defined(_WIN32)
    const ComPairNames& names = namesOf(pair_);
    // A descriptor from an earlier start() is reused. Opening the file again would be refused by
    // this object's own lock, and the wait would run to its end.
    if (lockFd_ < 0 && !acquireComPair(names, &lockFd_)) {
        *whyNot = std::string("the ") + names.library + " pair stayed busy";
        return false;
    }
    // Opening the library's end shows whether the pair exists at all. The probe is closed again
    // before the simulator starts, leaving that end free for the library.
    int probe = -1;
    if (!peer::openSerialDevice(names.library, &probe)) {
        *whyNot = std::string("no ") + names.library + "/" + names.peer +
                  " pair: run the suite under tests/fx_serial/wine_com_pair.sh";
        return false;
    }
    peer::closeSerialDevice(probe);
    if (!sim.startSerial(names.peer)) {
        *whyNot = std::string(names.peer) + " cannot be served";
        return false;
    }
    device_ = names.library;
    return true;
#else
    (void)pair_;  // every pty is an equal line
    if (!sim.startPty()) {
        *whyNot = "no pseudo-terminal can be had";
        return false;
    }
    // The path is read only after startPty() has succeeded, as the pseudo-terminal is created
    // there.
    device_ = sim.devicePath();
    return true;
#endif
}

std::string SerialLine::address(int baud) const { return device_ + ":" + std::to_string(baud); }

void SerialLine::prepareOpen() {
#if defined(_WIN32)
    // Wine sets a line's size and parity in a call of their own, which a pty
    // refuses when nothing else changes: an 8N1 open in between lets the
    // library's next open change the parity check as well.
    int fd = -1;
    // A failed open is ignored here; the library's own open that follows will show the problem.
    if (peer::openSerialDevice(namesOf(pair_).library, &fd)) peer::closeSerialDevice(fd);
#endif
}

void FxLinkTest::SetUp() {
    auto protocol = std::make_unique<plcsim::FxProtocol>();
    fx_ = protocol.get();
    serve(std::move(protocol));
}

void FxLinkTest::TearDown() {
    closeLink();
    if (sim_) sim_->stop();
}

// The old link and simulator go first, which frees the serial end for the new one. A TCP peer that
// does not start fails the test, while a serial line that cannot be had skips it.
void FxLinkTest::startPeer(std::unique_ptr<plcsim::Protocol> protocol) {
    closeLink();
    if (sim_) sim_->stop();
    sim_ = std::make_unique<plcsim::Simulator>(std::move(protocol));
    if (line() == Line::Tcp) {
        ASSERT_TRUE(sim_->startTcp());
        return;
    }
    std::string whyNot;
    if (!serial_.start(*sim_, &whyNot)) GTEST_SKIP() << whyNot;
}

void FxLinkTest::serve(std::unique_ptr<plcsim::Protocol> protocol) {
    startPeer(std::move(protocol));
    // The skip and assertion macros return only from startPeer(), so without this check a link
    // would be opened to a peer that never started.
    if (IsSkipped() || HasFatalFailure()) return;
    openLink();
}

void FxLinkTest::openLink() {
    if (line() == Line::Serial) serial_.prepareOpen();
    ASSERT_EQ(mitsubishiPlc_open(&handle_, address().c_str()), PLC_OK);
    open_ = true;
    // Drops what opening the link left in the records, so a test sees only its own traffic.
    clearPeer();
}

void FxLinkTest::closeLink() {
    // Makes a second call harmless, as when a test closes the link itself and TearDown() follows.
    if (!open_) return;
    EXPECT_EQ(mitsubishiPlc_close(handle_), PLC_OK);
    open_ = false;
}

std::string FxLinkTest::address() const { return line() == Line::Tcp ? sim_->address() : serial_.address(kBaudRate); }

void FxLinkTest::clearPeer() { sim_->clearRecords(); }

Bytes FxLinkTest::received() const { return sim_->receivedBytes(); }

// Uses a lone ENQ as an end marker: the line keeps its order, so once the ENQ is recorded,
// everything sent earlier is too. With 41 42 sent before, the simulator holds 41 42 05 and the
// result is 41 42.
Bytes FxLinkTest::receivedBeforeHandshake() {
    // Counted before sending; taken afterwards, the count might already include the ENQ and the
    // wait would be for a request that never comes.
    size_t before = sim_->requestCount();
    const uint8_t enq = 0x05;
    EXPECT_EQ(mitsubishiPlc_sendBytes(handle_, &enq, 1), PLC_OK);
    EXPECT_TRUE(sim_->waitForRequests(before + 1, kHandshakeWaitMs));
    Bytes all = sim_->receivedBytes();
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.back(), enq);
    if (!all.empty()) all.pop_back();
    return all;
}

}  // namespace fx_test
