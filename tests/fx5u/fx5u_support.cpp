// Support of the FX5U suites.
#include "fx5u_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "runtime/registry.h"

namespace fx5u_test {

namespace {

const char kLogDirectory[] = "quelvo_log";
// Lines without this mark are dropped, so output of other parts of the library does not disturb
// the counts.
const char kTraceMark[] = "mitsubishiFX5U plc ";
const int kRequestWaitMs = 2000;

// Splits and filters in one go: only lines with the trace mark are returned. A trailing CR is
// removed because the files are read in binary mode and the patterns in pairs() are anchored at
// the line end.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(kTraceMark) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Every FX5U trace line of every daily file, files in name order.
std::vector<std::string> logFileLines() {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    std::error_code ec;
    // No directory means nothing has been logged yet, which counts as zero lines. The error_code
    // overloads keep a missing path from throwing.
    if (!fs::is_directory(kLogDirectory, ec)) return lines;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kLogDirectory, ec)) {
        if (entry.path().extension() == ".log") files.push_back(entry.path());
    }
    // Directory iteration has no defined order. Sorting keeps older lines in front, which
    // TraceCapture needs because it remembers the old lines only by their number.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        for (auto& line : splitLines(text.str())) lines.push_back(line);
    }
    return lines;
}

}  // namespace

// Bytes 4 and 5 hold the big-endian count of the bytes after the first six: 00 06 gives a request
// of 12 bytes. Zero means that more bytes are needed.
size_t CannedFx5u::requestLength(const uint8_t* data, size_t length) {
    if (length < 6) return 0;
    size_t total = 6 + static_cast<size_t>((data[4] << 8) | data[5]);
    return length >= total ? total : 0;
}

// Echoes the transaction identifier and the unit byte of the request, then appends the canned PDU.
// Without a forced length the field counts the PDU and the unit byte: the PDU 85 01 is announced
// as 3. A request too short to hold a unit byte gets no answer.
Bytes CannedFx5u::answer(const uint8_t* request, size_t length, plcsim::PlcMemory&) {
    if (length < 7) return Bytes();
    // Zero is a length a test may force, so only a negative value stands for "work it out".
    int announced = announced_ >= 0 ? announced_ : static_cast<int>(pdu_.size()) + 1;
    Bytes out = {
        request[0], request[1], 0, 0, static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced & 0xFF),
        request[6]};
    out.insert(out.end(), pdu_.begin(), pdu_.end());
    return out;
}

TraceCapture::TraceCapture() : linesBefore_(logFileLines().size()), capturing_(true) {
    ::testing::internal::CaptureStdout();
}

// GoogleTest allows one stdout capture at a time; one left open by an early return would break the
// next test that starts its own.
TraceCapture::~TraceCapture() {
    if (capturing_) ::testing::internal::GetCapturedStdout();
}

// Ends the capture and collects the lines added since construction. Further calls do nothing, so
// the first result stays.
void TraceCapture::finish() {
    if (!capturing_) return;
    capturing_ = false;
    stdoutLines_ = splitLines(::testing::internal::GetCapturedStdout());
    std::vector<std::string> all = logFileLines();
    // The minimum keeps the start inside the vector if the files now hold fewer lines than before.
    fileLines_.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(linesBefore_, all.size())), all.end());
}

// Reads fileLines_, which finish() fills, so call that first. Lines are taken two at a time as a
// send and its recv; an odd count is reported as a failure.
std::vector<TracePair> TraceCapture::pairs() const {
    static const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
    static const std::regex sendLine("^" + kStamp + " DEBUG: mitsubishiFX5U plc send: ([0-9A-F]*), time: " + kStamp +
                                     "$");
    static const std::regex receiveLine("^" + kStamp + " DEBUG: mitsubishiFX5U plc recv: ([0-9A-F]*), res: (-?\\d+)$");
    std::vector<TracePair> out;
    EXPECT_EQ(fileLines_.size() % 2, 0u) << "unpaired trace lines";
    for (size_t i = 0; i + 1 < fileLines_.size(); i += 2) {
        std::smatch send;
        std::smatch receive;
        bool good = std::regex_match(fileLines_[i], send, sendLine) &&
                    std::regex_match(fileLines_[i + 1], receive, receiveLine);
        EXPECT_TRUE(good) << fileLines_[i] << "\n" << fileLines_[i + 1];
        // The groups of a failed match are empty, and std::stoi would throw on them.
        if (!good) continue;
        out.push_back({send[1].str(), receive[1].str(), std::stoi(receive[2].str())});
    }
    return out;
}

// The simulator takes ownership of the protocol; fx5u_ only observes it and is good until serve()
// installs another one.
void Fx5uFixture::SetUp() {
    auto protocol = std::make_unique<plcsim::Fx5uProtocol>();
    fx5u_ = protocol.get();
    serve(std::move(protocol));
}

// Replaces the simulator and reopens the link. The old link is closed while its simulator still
// runs, and open_ is set last, so closeLink() never closes a handle that was not opened.
void Fx5uFixture::serve(std::unique_ptr<plcsim::Protocol> protocol) {
    closeLink();
    if (sim_) sim_->stop();
    sim_ = std::make_unique<plcsim::Simulator>(std::move(protocol));
    ASSERT_TRUE(sim_->startTcp());
    ASSERT_EQ(mitsubishiFX5UPlc_open(&handle_, sim_->address().c_str()), PLC_OK);
    open_ = true;
}

void Fx5uFixture::TearDown() {
    closeLink();
    if (sim_) sim_->stop();
}

void Fx5uFixture::closeLink() {
    if (!open_) return;
    EXPECT_EQ(mitsubishiFX5UPlc_close(handle_), PLC_OK);
    open_ = false;
}

// The wait is needed because requests are recorded by the running simulator, not by the calling
// thread. The result holds all requests seen so far, not just those beyond count.
std::vector<Bytes> Fx5uFixture::requestsAfter(size_t count) {
    EXPECT_TRUE(sim_->waitForRequests(count, kRequestWaitMs)) << "expected " << count << " requests";
    return sim_->requests();
}

uint16_t Fx5uFixture::counterOfLink() {
    LinkRef ref = acquireLink(&fx5uRegistry, handle_);
    EXPECT_EQ(ref.status(), PLC_OK);
    return ref.status() == PLC_OK ? ref.as<Fx5uLink>()->transactionCounter : 0;
}

void Fx5uFixture::setCounterOfLink(uint16_t value) {
    LinkRef ref = acquireLink(&fx5uRegistry, handle_);
    ASSERT_EQ(ref.status(), PLC_OK);
    ref.as<Fx5uLink>()->transactionCounter = value;
}

// Builds the 12-byte Modbus TCP request for unit 1, high bytes first. The length field is 6: unit,
// function, address and value. request(1, 0x05, 10, 0xFF00) gives 0001 0000 0006 01 05 000A FF00.
Bytes request(uint16_t transaction, uint8_t function, uint16_t address, uint16_t value) {
    return {static_cast<uint8_t>(transaction >> 8),
            static_cast<uint8_t>(transaction & 0xFF),
            0x00,
            0x00,
            0x00,
            0x06,
            0x01,
            function,
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address & 0xFF),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value & 0xFF)};
}

std::string hexOf(const Bytes& bytes) { return plcsim::toHex(bytes); }

PlcHandle unknownHandle() {
    // Handles made from sockets are never negative.
    return -12345;
}

}  // namespace fx5u_test
