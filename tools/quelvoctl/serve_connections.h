// Which connection serve closes when it is full: a connection that has sent
// nothing, or nothing with the token, goes before anyone's page or command.
#pragma once

#include <chrono>

// What a connection is doing, as far as making room goes.
struct ConnectionState {
    bool streaming = false;      // a page's event stream
    bool waitingForPlc = false;  // a command waiting for its answer
    bool answering = false;      // an answer being written
    bool authenticated = false;  // it sent the token (or the page's read cookie) once
    // When it started what it does now: waiting for a request ends at the
    // header deadline from here, so the oldest is the nearest its end.
    std::chrono::steady_clock::time_point since;
};

// The order in which connections make room, lowest first; kNeverShed for a
// page's stream and a command waiting on the PLC, which are never closed for
// a newcomer.
const int kNeverShed = 1000;
int shedRank(const ConnectionState& state);

// True when a goes before b.
bool shedsBefore(const ConnectionState& a, const ConnectionState& b);
