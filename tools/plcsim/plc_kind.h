// The PLC kinds as the plcsim command serves them: one row a kind, with its
// name, its faults and its own options. Each protocol's file fills its row;
// plc_kinds.cpp lists the rows. A new kind is its protocol file and one row.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "simulator.h"

namespace plcsim {

// A number given on the command line: "--exception-code 4".
struct NumberOption {
    // "--exception-code"
    const char* name;
    // How the value is read (10 or 16), and its range.
    long base, minimum, maximum;
    // The value when the option is not given.
    long initial;
    // Its whole lines in --help ("  --exception-code N   fx5u: ...\n").
    const char* help;
    // A kind's own option: the option whose help lines it follows.
    const char* helpAfter;
    // What it sets once the kind's protocol is made; null for a figure that
    // a fault uses (any kind takes such a figure, as it takes --slow-ms).
    void (*apply)(Protocol& protocol, long value);
};

// A fault switched on the command line (--fault NAME) or a control line.
struct FaultSwitch {
    // "wrong-transaction"
    const char* name;
    // Switches it on or off; `figure` is the value of figureOption.
    void (*set)(CommonFaults& common, Protocol& protocol, bool on, long figure);
    // The option whose value it uses when switched on (null: none), and how
    // the log names that figure after "fault NAME on": " (code %ld)".
    const char* figureOption;
    const char* figureFormat;
};

// A kind's rows of one sort (its faults, its options): made from an array,
// which gives the count, or empty.
template <typename Row>
struct Rows {
    constexpr Rows() = default;
    template <size_t N>
    constexpr Rows(const Row (&array)[N]) : first(array), count(N) {}
    const Row* begin() const { return first; }
    const Row* end() const { return first + count; }
    const Row& operator[](size_t i) const { return first[i]; }
    size_t size() const { return count; }

    const Row* first = nullptr;
    size_t count = 0;
};

// The set of a FaultSwitch that is one switch of a kind's own faults, with no
// figure: {"nak", setFlag<FxProtocol, &FxFaults::nak>, nullptr, nullptr}.
template <typename KindProtocol, auto flag>
void setFlag(CommonFaults&, Protocol& protocol, bool on, long) {
    (KindProtocol::faultsOf(protocol).*flag) = on;
}

struct PlcKind {
    // The command's first word, as --help and its messages list it: "fx5u".
    const char* name;
    // The kind's side of the protocol, fresh.
    std::unique_ptr<Protocol> (*makeProtocol)();
    // Its faults beyond those of every kind.
    Rows<FaultSwitch> faults;
    // Its own options.
    Rows<NumberOption> options;
    // Whether it is served on a pseudo-terminal or a serial line too (--pty, --serial).
    bool servesLines;
    // Where the PLC's program shows the cell's status in a word of its own
    // (not in M bits): sets that word. Null for a kind without one.
    void (*setStatusWord)(Protocol& protocol, uint16_t word);
};

// The kinds, in the order --help lists them.
extern const PlcKind* const kPlcKinds[];
extern const size_t kPlcKindCount;

// The row of the kind named `name`; null for none.
const PlcKind* findPlcKind(const std::string& name);
// The names of the kinds `accepted` takes (every kind without it), joined:
// "fx5u|fx|siemens" with "|", "fx5u, fx or siemens" with ", " and " or ".
std::string plcKindNames(const char* separator, const char* lastSeparator,
                         bool (*accepted)(const PlcKind& kind) = nullptr);

// The rows, defined beside each protocol.
extern const PlcKind kFx5uKind;
extern const PlcKind kFxKind;
extern const PlcKind kSiemensKind;

}  // namespace plcsim
