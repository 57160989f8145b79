// The order in which serve's connections make room for a new one.
#include "serve_connections.h"

int shedRank(const ConnectionState& state) {
    if (state.streaming || state.waitingForPlc) return kNeverShed;
    // Token-less first: whoever sends nothing or reads nothing holds a place
    // that the operator's page needs.
    int rank = state.authenticated ? 2 : 0;
    return rank + (state.answering ? 1 : 0);
}

bool shedsBefore(const ConnectionState& a, const ConnectionState& b) {
    int rankA = shedRank(a), rankB = shedRank(b);
    if (rankA != rankB) return rankA < rankB;
    return a.since < b.since;
}
