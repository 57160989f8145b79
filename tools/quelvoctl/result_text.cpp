// Names and meanings of the library's result codes, and the exit code a result gives.
#include "result_text.h"

#include <stdio.h>

#include "quelvo_vocabulary.h"
#include "tool_context.h"

namespace {

// Looks up a result code in a table built from the library's own list, so a code added there gains
// its name and meaning here. A code without a row gets fallback texts instead of null.
struct ResultText {
    PlcResult code;
    const char* name;
    const char* meaning;
};

// QUELVO_RESULTS in quelvo_vocabulary.h.
#define QUELVOCTL_RESULT(name, value, meaning) {name, #name, meaning},
// The macro turns the name into text too, giving rows such as {PLC_TIMEOUT, "PLC_TIMEOUT",
// meaning}.
const ResultText kResults[] = {QUELVO_RESULTS(QUELVOCTL_RESULT)};
#undef QUELVOCTL_RESULT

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

int reportResult(PlcResult result) {
    if (result == PLC_OK) return kExitOk;
    fprintf(stderr, "%s\n", describeResult(result).c_str());
    return kExitPlcFailure;
}
