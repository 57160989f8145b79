// Test pieces of the FX programming-port suites: a simulated FX PLC on a TCP
// or serial line with a link opened to it, a peer with canned answers, a
// scripted serial port, and a capture of the frame trace.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/quelvo.h"
#include "tests/support/link_helpers.h"
#include "tests/support/trace_capture.h"
#include "tools/plcsim/protocol_fx.h"
#include "tools/plcsim/simulator.h"

namespace fx_test {

using plcsim::Bytes;

// An M text buffer: 160 characters and the NUL.
const int kTextSize = 161;

enum class Line { Tcp, Serial };
std::string lineName(const ::testing::TestParamInfo<Line>& info);
void PrintTo(Line line, std::ostream* out);

// The request start byte the library uses on a line.
uint8_t startByteOf(Line line);
// The same frame with the start byte of `line` in place of STX.
Bytes onLine(Line line, Bytes serialFrame);

// Answers ENQ with ACK and every other request with fixed bytes.
class CannedFx : public plcsim::Protocol {
public:
    explicit CannedFx(Bytes answer) : answer_(std::move(answer)) {}
    const char* name() const override { return "fx-canned"; }
    size_t requestLength(const uint8_t* data, size_t length) override { return framing_.requestLength(data, length); }
    Bytes answer(const uint8_t* request, size_t length, plcsim::PlcMemory& memory) override;

private:
    plcsim::FxProtocol framing_;
    Bytes answer_;
};

// A framed answer: STX, the characters, ETX and their checksum.
Bytes framedAnswer(const std::string& characters);

// The FX lines of the trace in the log files.
class TraceCapture : public ::TraceCapture {
public:
    TraceCapture() : ::TraceCapture("mitsubishi", Output::LogFiles) {}
};

// The socat pairs of tests/fx_serial/wine_com_pair.sh: COM7/COM8, or
// COM12/COM13, a port that Windows opens only through the device namespace.
enum class ComPair { Low, AboveNine };

// A serial line for the library with a simulator on its other end: a
// pseudo-terminal on POSIX; under Wine one of the COM pairs that
// tests/fx_serial/wine_com_pair.sh sets up, held for this process alone.
class SerialLine {
public:
    explicit SerialLine(ComPair pair = ComPair::Low) : pair_(pair) {}
    ~SerialLine();
    // Starts the simulator on the peer end; the reason when that is impossible.
    bool start(plcsim::Simulator& sim, std::string* whyNot);
    // The address text of the library's end at the baud rate given.
    std::string address(int baud = 9600) const;
    // Call before every library open of the line (see the .cpp).
    void prepareOpen();
    const std::string& device() const { return device_; }

private:
    ComPair pair_;
    std::string device_;
#if defined(_WIN32)
    int lockFd_ = -1;  // the COM pair's lock file
#endif
};

// A simulator on a line with a link of the family opened to it.
class FxLinkTest : public ::testing::TestWithParam<Line> {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts a simulator for the protocol without opening a link.
    void startPeer(std::unique_ptr<plcsim::Protocol> protocol);
    // Starts a simulator for the protocol and opens the link to it.
    void serve(std::unique_ptr<plcsim::Protocol> protocol);
    void openLink();
    void closeLink();
    std::string address() const;
    // Forgets what the simulator received so far.
    void clearPeer();
    // What the simulator received since clearPeer().
    Bytes received() const;
    // Runs ENQ through the link and returns everything the peer received
    // since clearPeer(), so that nothing sent before it can still be on the way.
    Bytes receivedBeforeHandshake();
    Line line() const { return GetParam(); }

    std::unique_ptr<plcsim::Simulator> sim_;
    plcsim::FxProtocol* fx_ = nullptr;  // the default protocol, for its faults
    SerialLine serial_;
    PlcHandle handle_ = -1;
    bool open_ = false;
};

}  // namespace fx_test
