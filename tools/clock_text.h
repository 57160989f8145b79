// The wall clock as the tools show it: milliseconds since the epoch, and the
// time of day the commands print before their lines, "HH:MM:SS.mmm".
#pragma once

#include <stdio.h>

#include <chrono>
#include <ctime>
#include <string>

inline long long epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::string clockText() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    long ms =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    char text[32];
    std::tm local = *std::localtime(&seconds);
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    char withMs[40];
    snprintf(withMs, sizeof withMs, "%s.%03ld", text, ms);
    return withMs;
}
