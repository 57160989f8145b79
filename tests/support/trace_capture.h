// The frame trace of one PLC family as the log wrote it: the family's lines of
// the daily log files, and of standard output if asked, parsed into pairs.
#pragma once

#include <gtest/gtest.h>
#include <stddef.h>

#include <optional>
#include <string>
#include <vector>

// One trace pair: the hex texts and the result.
struct TracePair {
    std::string request;
    std::string answer;
    int result;
};

// The lines "<family> plc send: ..." and "<family> plc recv: ..." written while
// it lives, `family` being the trace's first word ("mitsubishiFX5U").
class TraceCapture {
public:
    enum class Output { LogFiles, LogFilesAndStdout };
    // With stdout, one capture at a time: it swallows standard output until finish().
    TraceCapture(const std::string& family, Output output);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    // Ends the capture and keeps the new lines of the files and of stdout.
    void finish();
    // The new lines of the files: those kept by finish(), or before it those there now.
    std::vector<std::string> fileLines() const;
    const std::vector<std::string>& stdoutLines() const { return stdoutLines_; }
    size_t lineCount() const { return fileLines().size(); }
    // The pairs of the file lines; a malformed or unpaired line fails the test.
    std::vector<TracePair> pairs() const;

private:
    std::vector<std::string> traceLinesOf(const std::string& text) const;
    std::vector<std::string> logFileLines() const;
    std::vector<std::string> newFileLines() const;

    std::string mark_;
    bool capturingStdout_;
    bool finished_ = false;
    size_t linesBefore_ = 0;
    std::vector<std::string> fileLines_;
    std::vector<std::string> stdoutLines_;
};

// Whether the capture holds exactly one trace pair with this request, answer
// and result (hex texts); std::nullopt leaves a text unchecked.
::testing::AssertionResult tracedOnce(const TraceCapture& trace, const std::optional<std::string>& request,
                                      const std::optional<std::string>& answer, int result);
