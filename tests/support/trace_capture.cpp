// The trace lines of one family, read back from the log files and stdout.
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

// Finds one family's new trace lines by difference: the constructor counts the matching lines
// already in the log files, and later reads skip that many. Standard output is captured from
// construction until finish(), which also freezes the new file lines. Parsing into pairs, and the
// single-pair check built on it, use the file lines alone. The directory is relative, so the
// working directory must stay the same while a capture lives.
const char kLogDirectory[] = "quelvo_log";

}  // namespace

TraceCapture::TraceCapture(const std::string& family, Output output)
    : mark_(family + " plc "), capturingStdout_(output == Output::LogFilesAndStdout) {
    linesBefore_ = logFileLines().size();
    if (capturingStdout_) ::testing::internal::CaptureStdout();
}

TraceCapture::~TraceCapture() {
    // Reached with the capture still running when finish() was not called; ending it gives
    // standard output back, and the text is dropped.
    if (capturingStdout_) ::testing::internal::GetCapturedStdout();
}

void TraceCapture::finish() {
    if (finished_) return;
    finished_ = true;
    if (capturingStdout_) {
        // Cleared so that the destructor does not end the capture a second time.
        capturingStdout_ = false;
        stdoutLines_ = traceLinesOf(::testing::internal::GetCapturedStdout());
    }
    fileLines_ = newFileLines();
}

std::vector<std::string> TraceCapture::fileLines() const { return finished_ ? fileLines_ : newFileLines(); }

std::vector<TracePair> TraceCapture::pairs() const {
    static const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
    // The mark goes into the pattern unescaped, so a family name must hold no regex special
    // characters.
    const std::regex sendLine("^" + kStamp + " DEBUG: " + mark_ + "send: ([0-9A-F]*), time: " + kStamp + "$");
    // The hex group may be empty, so an exchange without an answer still matches, as in "recv: ,
    // res: -1".
    const std::regex receiveLine("^" + kStamp + " DEBUG: " + mark_ + "recv: ([0-9A-F]*), res: (-?\\d+)$");
    std::vector<std::string> lines = fileLines();
    std::vector<TracePair> out;
    EXPECT_EQ(lines.size() % 2, 0u) << "unpaired trace lines";
    // Steps by two, send then recv. Of three lines the last is never parsed; the count check above
    // reports it.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        std::smatch send;
        std::smatch receive;
        bool good = std::regex_match(lines[i], send, sendLine) && std::regex_match(lines[i + 1], receive, receiveLine);
        EXPECT_TRUE(good) << lines[i] << "\n" << lines[i + 1];
        if (!good) continue;
        out.push_back({send[1].str(), receive[1].str(), std::stoi(receive[2].str())});
    }
    return out;
}

std::vector<std::string> TraceCapture::traceLinesOf(const std::string& text) const {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The files are read in binary, so a CRLF line keeps its CR here, and that would make the
        // pair patterns fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(mark_) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Every trace line of the family in every daily file, files in name order.
std::vector<std::string> TraceCapture::logFileLines() const {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    std::error_code ec;
    if (!fs::is_directory(kLogDirectory, ec)) return lines;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kLogDirectory, ec)) {
        if (entry.path().extension() == ".log") files.push_back(entry.path());
    }
    // Directory order is unspecified, and skipping the old lines works only if they come first.
    // With 5 lines before and 7 now, the last 2 count as new, so a later file must also sort later
    // by name.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        for (auto& line : traceLinesOf(text.str())) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> TraceCapture::newFileLines() const {
    std::vector<std::string> all = logFileLines();
    // The minimum keeps the start within range: 5 lines before and 3 now give an empty result, not
    // an iterator past the end.
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(linesBefore_, all.size())),
                                    all.end());
}

::testing::AssertionResult tracedOnce(const TraceCapture& trace, const std::optional<std::string>& request,
                                      const std::optional<std::string>& answer, int result) {
    std::vector<TracePair> pairs = trace.pairs();
    if (pairs.size() != 1) return ::testing::AssertionFailure() << pairs.size() << " trace pairs, not one";
    const TracePair& pair = pairs[0];
    // An empty string is still compared and demands an empty hex text.
    if (request && pair.request != *request) {
        return ::testing::AssertionFailure() << "request " << pair.request << ", not " << *request;
    }
    if (answer && pair.answer != *answer) {
        return ::testing::AssertionFailure() << "answer \"" << pair.answer << "\", not \"" << *answer << "\"";
    }
    if (pair.result != result) return ::testing::AssertionFailure() << "result " << pair.result << ", not " << result;
    return ::testing::AssertionSuccess();
}
