// The library under load, beside libmodbus in the same run: threads sharing
// one link (fairness, the longest call, a silent link), and the registry with
// thousands of links open (exchange cost, failed look-ups, open/close churn,
// parallel opens).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace bench {

struct LoadOptions {
    double shareSeconds = 2.0;      // the 8- and 64-thread runs on one link
    double coreShareSeconds = 1.0;  // each run of the table over the client's CPUs
    double churnSeconds = 0.5;      // each quiet and each churning phase
    int idleLinks = 4000;
    int openLinks = 1000;
    bool sharingOnly = false;  // the threads on one link, and nothing of the registry
    bool silentLink = true;    // the 3 to 6 s figure of a call behind a silent link
    std::string wineClient;    // quelvo_wine_bench.exe, for the DLL's fairness under Wine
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

// Threads on one link with the client bound to `cores` CPUs, the peer on another.
struct CoreShareRow {
    int threads = 0;
    int cores = 0;
    ShareFigure library, libmodbus;
};

struct LoadFigures {
    ShareFigure library8, libmodbus8, library64, libmodbus64, wine8;
    std::string wineWhy;
    std::vector<CoreShareRow> coreRows;
    std::string coresWhy;      // why the table has no rows, or fewer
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
// The child of one row of the table over the client's CPUs, run under taskset:
// "--share-child PORT THREADS SECONDS" prints a SHARE line for the library
// and one for libmodbus behind a host mutex, both on the FX5U peer at PORT.
int runShareChild(int argc, char** argv);
// The goal lines of these figures.
void printLoadGoals(const LoadFigures& figures, const LoadOptions& options, bool* allMet);

}  // namespace bench
