// The library under load, beside libmodbus in the same run: threads sharing
// one link (fairness, the longest call, a silent link), and the registry with
// thousands of links open (exchange cost, failed look-ups, open/close churn,
// parallel opens).
#pragma once

#include <stdint.h>

#include <string>

namespace bench {

struct LoadOptions {
    double shareSeconds = 2.0;  // the 8- and 64-thread runs on one link
    double churnSeconds = 0.5;  // each quiet and each churning phase
    int idleLinks = 4000;
    int openLinks = 1000;
    bool silentLink = true;  // the 3 to 6 s figure of a call behind a silent link
    std::string wineClient;  // quelvo_wine_bench.exe, for the DLL's fairness under Wine
};

// Threads calling one link flat out.
struct ShareFigure {
    bool measured = false;
    int threads = 0;
    double jain = 0;       // Jain's index of the per-thread counts
    double longestMs = 0;  // the longest single call
    double lowestOverMean = 0;
    double perSecond = 0;
};

struct LoadFigures {
    ShareFigure library8, libmodbus8, library64, libmodbus64, wine8;
    std::string wineWhy;
    double silentCallMs = -1;  // a call behind a thread polling a silent link
    // setM per exchange with one link open and with idleLinks more (µs).
    double setM1 = 0, setMMany = 0, modbus1 = 0, modbusMany = 0;
    double setMSockets = 0;  // with idleLinks open sockets that are no links: what the system adds
    double failedLookup1Ns = 0, failedLookupManyNs = 0;
    // Throughput of 8 threads on their own links while one thread opens and
    // closes links, over their quiet throughput.
    double churnRatio = 0, modbusChurnRatio = 0;
    // 8 threads opening openLinks links against one thread.
    double openSpeedUp = 0, modbusOpenSpeedUp = 0, rawOpenSpeedUp = 0;
    int modbusOpenLinks = 0;
};

// Runs and prints every figure; false when the run could not be set up.
bool runLoad(const LoadOptions& options, uint16_t promptFx5uPort, LoadFigures* figures);
// The goal lines of these figures.
void printLoadGoals(const LoadFigures& figures, const LoadOptions& options, bool* allMet);

}  // namespace bench
