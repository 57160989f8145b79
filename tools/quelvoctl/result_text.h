// Names and meanings of the library's result codes, for people.
#pragma once

#include <string>

#include "quelvo.h"

const char* resultName(PlcResult result);
const char* resultMeaning(PlcResult result);
// "PLC_TIMEOUT (5): no complete answer within 3000 ms"
std::string describeResult(PlcResult result);
// The exit code of a command's result: 0 for PLC_OK; otherwise the result is
// named on standard error and the code is 1.
int reportResult(PlcResult result);
