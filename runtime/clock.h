// The library's clocks: the time of day of the log and the ticks, and the
// steady clock that answer deadlines run on.
#pragma once

#include <stdint.h>

#include "../include/quelvo_vocabulary.h"

// The deadline of every answer, from the end of its send; also the send and
// receive time-outs of a TCP link and the read time-out of a serial port.
const int kAnswerDeadlineMs = QUELVO_ANSWER_DEADLINE_MS;

struct ClockReading {
    int64_t seconds;  // widened: 32 bits run out in 2038
    int32_t microseconds;
};

int readClock(ClockReading* reading);
// The millisecond count since 1970, -1 when the clock could not be read.
int64_t readMilliseconds();
// The start of a deadline, and what answerTimeLeft measures from it: a clock
// that setting the system time does not move, so that no exchange ends early
// or waits on when the time is set.
int64_t readDeadlineClock();

// The time left of the answer deadline that started at deadlineStart: false
// once it has passed, otherwise *waitMs is how long the next wait may take.
bool answerTimeLeft(int64_t deadlineStart, uint32_t* waitMs);
