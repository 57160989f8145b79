// The Siemens PLC program side of the command protocol.
#include "protocol_siemens.h"

#include "plc_kind.h"

namespace plcsim {

namespace {

const size_t kCommandSize = 2;

}  // namespace

size_t SiemensProtocol::requestLength(const uint8_t* data, size_t length) {
    if (length == 0) return 0;
    if (data[0] == kSetM || data[0] == kReadStatus) return length >= kCommandSize ? kCommandSize : 0;
    // Takes the whole buffer, so bytes that arrive together behind an unknown first byte are not
    // looked at as commands: 07 02 05 is one three-byte request, and M bit 5 stays as it was.
    return length;
}

Bytes SiemensProtocol::answer(const uint8_t* request, size_t length, PlcMemory& memory) {
    if (length == 0) return Bytes();
    Bytes out;
    uint8_t command = request[0];
    if (command == kSetM && length == kCommandSize) {
        memory.setBit(request[1], true);
        out.push_back(command);
    } else if (command == kReadStatus && length == kCommandSize && request[1] == kStatusOperand) {
        // Read once into a local, so that both answer bytes come from the same word even if
        // setStatus() runs in between. The low byte goes first: 0x8005 is answered 01 05 80.
        uint16_t word = status_;
        out.push_back(command);
        out.push_back(static_cast<uint8_t>(word & 0xFF));
        out.push_back(static_cast<uint8_t>(word >> 8));
    } else {
        // Also reached by 01 with an operand other than 03: 01 04 gets just 01 back.
        out.push_back(command);
    }
    // Each branch above has pushed a byte, so out[0] exists. The complement of 02 is FD.
    if (faultsActive() && faults_.wrongFirstByte) out[0] = static_cast<uint8_t>(~out[0]);
    return out;
}

std::unique_ptr<Protocol> makeSiemensProtocol() { return std::make_unique<SiemensProtocol>(); }

namespace {

// The cast is unchecked: the protocol must really be a SiemensProtocol.
SiemensProtocol& siemens(Protocol& protocol) { return static_cast<SiemensProtocol&>(protocol); }

const FaultSwitch kSiemensFaults[] = {
    {"wrong-first-byte", setFlag<SiemensProtocol, &SiemensFaults::wrongFirstByte>, nullptr, nullptr},
};

void setStatusWord(Protocol& protocol, uint16_t word) { siemens(protocol).setStatus(word); }

const NumberOption kSiemensOptions[] = {
    {"--status", 16, 0, 0xFFFF, 0, "  --status HEX         siemens: the 16-bit status word to start with (e.g. 8005)\n",
     "--no-cell", [](Protocol& p, long word) { setStatusWord(p, static_cast<uint16_t>(word)); }},
};

}  // namespace

const PlcKind kSiemensKind = {
    .name = "siemens",
    .makeProtocol = makeSiemensProtocol,
    .faults = kSiemensFaults,
    .options = kSiemensOptions,
    .servesLines = false,
    .setStatusWord = setStatusWord,
};

}  // namespace plcsim
