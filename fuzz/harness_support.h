// What the PLC-answer harnesses share: library start-up on the fake wire, the
// result an exchange must give for a given answer and peer behaviour (a model
// of the collection under the deadline), and the checks that turn a wrong
// result into a finding.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "fake_wire.h"
#include "quelvo.h"

namespace fuzzh {

using fuzzwire::Answer;
typedef std::vector<uint8_t> Bytes;

enum class Line { Tcp, Serial };

// Installs the fake wire and attaches the library, once per process.
void startLibrary();

// Any of several results is right (a short send reports the thread's last error).
const int32_t kAnyLinkError = -2;

// The result of the request's send or write, or -1 when it went out whole.
int32_t sendResult(const Answer& answer, Line line);
// Whether `needed` answer bytes are collected from what the peer delivers:
// PLC_OK, or the result the exchange must end with.
int32_t collectionResult(const Answer& answer, size_t needed, Line line);

// Counts what a call did on the wire and in the log.
class CallWatch {
public:
    CallWatch();
    bool sent() const;
    size_t logLines() const;

private:
    size_t sends_;
    size_t lines_;
};

std::string hex(const Bytes& bytes);
std::string hex(const uint8_t* bytes, size_t length);

// Findings: abort with what was called, what came and what was expected.
void expectResult(const char* call, int32_t got, int32_t expected, const Answer& answer);
void expectOneOf(const char* call, int32_t got, std::initializer_list<int32_t> allowed, const Answer& answer);
void expectTrue(bool condition, const char* call, const std::string& what);
// A failed exchange writes one trace pair, a successful one none.
void expectTrace(const char* call, int32_t result, const CallWatch& watch, bool tracedFailure);

}  // namespace fuzzh
