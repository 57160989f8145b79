// The JSON of the status, the flags' labels and a result.
#include "json_text.h"

#include <string.h>

#include "cell_kinds.h"
#include "result_text.h"

// Turns a status, a result code and the labels into JSON objects, and such an object into one line
// of text. The replace handler keeps dump from throwing on bytes that are not UTF-8.
std::string jsonText(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json flagsJson(const PlcStatus& status) {
    Json flags = Json::object();
    for (int i = 0; i < kFlagCount; ++i) flags["status" + std::to_string(i)] = flagOf(status, i);
    return flags;
}

Json statusJson(const PlcStatus& status) {
    // strnlen stops at the array's end, so a text that fills bitText without a closing zero is
    // read no further.
    std::string bits(status.bitText, strnlen(status.bitText, sizeof status.bitText));
    return {{"flags", flagsJson(status)}, {"bitText", bits}};
}

Json resultJson(PlcResult result) {
    return {{"code", static_cast<int>(result)}, {"name", resultName(result)}, {"meaning", resultMeaning(result)}};
}

Json labelsJson(const FlagLabels& labels) {
    Json out = Json::object();
    for (int i = 0; i < kFlagCount; ++i) out["status" + std::to_string(i)] = flagLabel(labels, i);
    return out;
}
