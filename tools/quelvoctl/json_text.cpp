// Hand-written JSON output: every value is a number or one of the tool's own texts.
#include "json_text.h"

#include <stdio.h>
#include <string.h>

#include "cell_vocabulary.h"
#include "result_text.h"

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string flagsJson(const PlcStatus& status) {
    std::string out = "{";
    for (int i = 0; i < kFlagCount; ++i) {
        out += (i ? ",\"status" : "\"status") + std::to_string(i) + "\":" + std::to_string(flagOf(status, i));
    }
    return out + "}";
}

std::string statusJson(const PlcStatus& status) {
    std::string bits(status.bitText, strnlen(status.bitText, sizeof status.bitText));
    return "{\"flags\":" + flagsJson(status) + ",\"bitText\":" + jsonString(bits) + "}";
}

std::string resultJson(PlcResult result) {
    return "{\"code\":" + std::to_string(result) + ",\"name\":" + jsonString(resultName(result)) +
           ",\"meaning\":" + jsonString(resultMeaning(result)) + "}";
}
