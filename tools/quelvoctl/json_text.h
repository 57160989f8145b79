// The JSON that quelvoctl prints (--json) and that its page receives. Objects
// keep their fields in the order written: scripts and people read them so.
#pragma once

#include <string>

#include "flag_labels.h"
#include "nlohmann/json.hpp"
#include "quelvo.h"

typedef nlohmann::ordered_json Json;

// One line of JSON, without blanks; a byte that is not UTF-8 is written as U+FFFD.
std::string jsonText(const Json& json);
// {"status0":0,...,"status15":1}
Json flagsJson(const PlcStatus& status);
// {"flags":{...},"bitText":"0101..."}
Json statusJson(const PlcStatus& status);
// {"code":5,"name":"PLC_TIMEOUT","meaning":"..."}
Json resultJson(PlcResult result);
// {"status0":"cell ready",...}
Json labelsJson(const FlagLabels& labels);
