// The JSON that quelvoctl prints (--json) and that its page receives.
#pragma once

#include <string>

#include "quelvo.h"

// A JSON string literal, quotes included.
std::string jsonString(const std::string& text);
// {"status0":0,...,"status15":1}
std::string flagsJson(const PlcStatus& status);
// {"flags":{...},"bitText":"0101..."}
std::string statusJson(const PlcStatus& status);
// {"code":5,"name":"PLC_TIMEOUT","meaning":"..."}
std::string resultJson(PlcResult result);
