// Names and meanings of the library's result codes.
#include "result_text.h"

namespace {

#define QUELVO_DIGITS_OF(value) #value
#define QUELVO_DIGITS(value) QUELVO_DIGITS_OF(value)

struct ResultText {
    PlcResult code;
    const char* name;
    const char* meaning;
};

const ResultText kResults[] = {
    {PLC_OK, "PLC_OK", "success"},
    {PLC_FAILED, "PLC_FAILED", "the link could not be set up, or the PLC refused the request"},
    {PLC_INVALID_ARGUMENT, "PLC_INVALID_ARGUMENT",
     "invalid argument (address text, hexadecimal text, request or PLC type)"},
    {PLC_NOT_SUPPORTED, "PLC_NOT_SUPPORTED", "not supported by this PLC family or address kind"},
    {PLC_SYSTEM_ERROR, "PLC_SYSTEM_ERROR", "system failure (memory, socket option, port configuration or close)"},
    {PLC_TIMEOUT, "PLC_TIMEOUT", "no complete answer within " QUELVO_DIGITS(QUELVO_ANSWER_DEADLINE_MS) " ms"},
    {PLC_BAD_RESPONSE, "PLC_BAD_RESPONSE", "the answer failed its framing, checksum or transaction check"},
    {PLC_OUT_OF_RANGE, "PLC_OUT_OF_RANGE", "bit, register or value out of range"},
    {PLC_ALREADY_OPEN, "PLC_ALREADY_OPEN", "a link with this address text is already open"},
    {PLC_INVALID_HANDLE, "PLC_INVALID_HANDLE", "no open link has this handle"},
    {PLC_DISCONNECTED, "PLC_DISCONNECTED", "the peer closed the connection, or the device or network is gone"},
};

const ResultText* find(PlcResult result) {
    for (const ResultText& r : kResults) {
        if (r.code == result) return &r;
    }
    return nullptr;
}

}  // namespace

const char* resultName(PlcResult result) {
    const ResultText* r = find(result);
    return r ? r->name : "PLC_UNKNOWN";
}

const char* resultMeaning(PlcResult result) {
    const ResultText* r = find(result);
    return r ? r->meaning : "a result code this tool does not know";
}

std::string describeResult(PlcResult result) {
    return std::string(resultName(result)) + " (" + std::to_string(result) + "): " + resultMeaning(result);
}
