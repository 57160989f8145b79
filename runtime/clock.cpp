// The clocks, read through the platform table.
#include "clock.h"

#include "platform/platform.h"

namespace {

const uint64_t kIntervalsBefore1970 = 116444736000000000ull;
const uint64_t kIntervalsPerSecond = 10000000ull;

}  // namespace

int readClock(ClockReading* reading) {
    if (!reading) return -1;
    uint64_t t = platformOps().systemTimeAsFileTime() - kIntervalsBefore1970;
    reading->seconds = static_cast<int64_t>(t / kIntervalsPerSecond);
    reading->microseconds = static_cast<int32_t>((t % kIntervalsPerSecond) / 10);
    return 0;
}

int64_t readMilliseconds() {
    ClockReading reading;
    if (readClock(&reading) != 0) return -1;
    return reading.seconds * 1000 + reading.microseconds / 1000;
}

int64_t readDeadlineClock() { return platformOps().steadyClockMs(); }

bool answerTimeLeft(int64_t deadlineStart, uint32_t* waitMs) {
    int64_t elapsed = readDeadlineClock() - deadlineStart;
    if (elapsed > kAnswerDeadlineMs) return false;
    // Never wait past the deadline: at most the time left and 1 ms, so that
    // the next check finds it expired. A clock that went back waits no longer
    // than one whole deadline.
    int64_t left = elapsed < 0 ? kAnswerDeadlineMs : kAnswerDeadlineMs - elapsed;
    *waitMs = static_cast<uint32_t>(left + 1);
    return true;
}
