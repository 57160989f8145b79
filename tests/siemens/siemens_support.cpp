// Support of the Siemens suites.
#include "siemens_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace siemens_test {

namespace {

// Gives the Siemens suites a simulated PLC with one open link, a view of the trace lines a stretch
// of code wrote, and a count of connection attempts. A capture notes how many trace lines the log
// files hold, takes over standard output, and on finishing keeps what was added to both. The
// counter swaps two platform socket functions for wrappers that share file-level state, so one
// counter at a time can be in use.
const char kLogDirectory[] = "quelvo_log";
const char kTraceMark[] = "siemens plc ";
const int kByteWaitMs = 2000;
const int kByteWaitStepMs = 5;

std::vector<std::string> traceLinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The log files are read in binary mode, so a CR LF ending leaves its CR here. The
        // patterns in pairs() end right after the last field and would not match with it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(kTraceMark) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Every Siemens trace line of every daily file, files in name order.
std::vector<std::string> logFileLines() {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    std::error_code ec;
    if (!fs::is_directory(kLogDirectory, ec)) return lines;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kLogDirectory, ec)) {
        if (entry.path().extension() == ".log") files.push_back(entry.path());
    }
    // A directory is listed in no fixed order. The capture skips the old lines by their number
    // alone, so both readings must put the files in the same order.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        for (auto& line : traceLinesOf(text.str())) lines.push_back(line);
    }
    return lines;
}

std::atomic<int> connectAttempts{0};
PlatformSocket (*realCreateStream)() = nullptr;
int (*realConnect)(PlatformSocket, uint32_t, uint16_t) = nullptr;

PlatformSocket countingCreateStream() {
    ++connectAttempts;
    return realCreateStream();
}

int countingConnect(PlatformSocket sock, uint32_t address, uint16_t port) {
    ++connectAttempts;
    return realConnect(sock, address, port);
}

}  // namespace

TraceCapture::TraceCapture() : linesBefore_(logFileLines().size()), capturing_(true) {
    ::testing::internal::CaptureStdout();
}

TraceCapture::~TraceCapture() {
    // A failed ASSERT can leave a test before finish(); the capture of stdout must still be ended,
    // or the next one could not start.
    if (capturing_) ::testing::internal::GetCapturedStdout();
}

void TraceCapture::finish() {
    if (!capturing_) return;
    capturing_ = false;
    stdoutLines_ = traceLinesOf(::testing::internal::GetCapturedStdout());
    std::vector<std::string> all = logFileLines();
    // The earlier count marks where the new lines begin: with 10 lines before and 12 now, the last
    // 2 are kept. The minimum keeps the start within the vector if the files have shrunk.
    fileLines_.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(linesBefore_, all.size())), all.end());
}

std::vector<TracePair> TraceCapture::pairs() const {
    static const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
    static const std::regex sendLine("^" + kStamp + " DEBUG: siemens plc send: ([0-9A-F]*), time: " + kStamp + "$");
    static const std::regex receiveLine("^" + kStamp + " DEBUG: siemens plc recv: ([0-9A-F]*), res: (-?\\d+)$");
    std::vector<TracePair> out;
    EXPECT_EQ(fileLines_.size() % 2, 0u) << "unpaired trace lines";
    for (size_t i = 0; i + 1 < fileLines_.size(); i += 2) {
        std::smatch send;
        std::smatch receive;
        bool good = std::regex_match(fileLines_[i], send, sendLine) &&
                    std::regex_match(fileLines_[i + 1], receive, receiveLine);
        EXPECT_TRUE(good) << fileLines_[i] << "\n" << fileLines_[i + 1];
        if (!good) continue;
        out.push_back({send[1].str(), receive[1].str(), std::stoi(receive[2].str())});
    }
    return out;
}

ConnectCounter::ConnectCounter() {
    connectAttempts = 0;
    // The originals are saved before the wrappers go in, because the wrappers call through these
    // pointers.
    realCreateStream = override_.original().socketCreateStream;
    realConnect = override_.original().socketConnect;
    override_.ops().socketCreateStream = countingCreateStream;
    override_.ops().socketConnect = countingConnect;
}

int ConnectCounter::attempts() const { return connectAttempts.load(); }

void SiemensFixture::SetUp() {
    auto protocol = std::make_unique<plcsim::SiemensProtocol>();
    // The simulator takes ownership in the next step, so the plain pointer is taken first; it
    // stays valid as long as sim_ does.
    plc_ = protocol.get();
    sim_ = std::make_unique<plcsim::Simulator>(std::move(protocol));
    ASSERT_TRUE(sim_->startTcp());
    ASSERT_EQ(siemensPlc_open(&handle_, sim_->address().c_str()), PLC_OK);
    open_ = true;
}

void SiemensFixture::TearDown() {
    closeLink();
    if (sim_) sim_->stop();
}

void SiemensFixture::closeLink() {
    // A test may close the link itself; the flag keeps TearDown from closing it a second time.
    if (!open_) return;
    EXPECT_EQ(siemensPlc_close(handle_), PLC_OK);
    open_ = false;
}

// Polls until enough bytes have come or two seconds have passed. It returns the whole record, not
// just the first count bytes, so a caller that compares it also notices surplus bytes.
Bytes SiemensFixture::bytesAfter(size_t count) {
    int64_t start = peer::monotonicMs();
    Bytes bytes = sim_->receivedBytes();
    while (bytes.size() < count && peer::monotonicMs() - start < kByteWaitMs) {
        peer::sleepMs(kByteWaitStepMs);
        bytes = sim_->receivedBytes();
    }
    EXPECT_GE(bytes.size(), count) << "expected " << count << " bytes, got " << hexOf(bytes);
    return bytes;
}

std::string hexOf(const Bytes& bytes) { return plcsim::toHex(bytes); }

PlcHandle unknownHandle() {
    // Handles made from sockets are never negative.
    return -12345;
}

int64_t millisecondsSince(int64_t startMs) { return peer::monotonicMs() - startMs; }

}  // namespace siemens_test
