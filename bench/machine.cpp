// The machine as /proc shows it: load, allowed CPUs, idle time per CPU.
#include "machine.h"

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace bench {

namespace {

// The CPUs this process may use, from /proc/self/status ("0-3,8").
std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return cpus;
    char line[4096];
    std::string list;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "Cpus_allowed_list:", 18) == 0) list = line + 18;
    }
    fclose(f);
    std::istringstream in(list);
    std::string range;
    while (std::getline(in, range, ',')) {
        int first = -1, last = -1;
        if (sscanf(range.c_str(), "%d-%d", &first, &last) == 2) {
            for (int c = first; c <= last; ++c) cpus.push_back(c);
        } else if (sscanf(range.c_str(), "%d", &first) == 1) {
            cpus.push_back(first);
        }
    }
    return cpus;
}

// Idle time of every CPU, in clock ticks, from /proc/stat.
std::map<int, uint64_t> idleTicks() {
    std::map<int, uint64_t> idle;
    FILE* f = fopen("/proc/stat", "r");
    if (!f) return idle;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        int cpu;
        unsigned long long user, nice, system, idleTime, iowait;
        if (sscanf(line, "cpu%d %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idleTime, &iowait) == 6) {
            idle[cpu] = idleTime + iowait;
        }
    }
    fclose(f);
    return idle;
}

}  // namespace

std::vector<int> leastBusyCpus(size_t count) {
    std::vector<int> allowed = allowedCpus();
    std::map<int, uint64_t> before = idleTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::map<int, uint64_t> after = idleTicks();
    std::vector<std::pair<uint64_t, int>> byIdle;
    for (int cpu : allowed) {
        if (!before.count(cpu) || !after.count(cpu)) continue;
        byIdle.push_back({after[cpu] - before[cpu], cpu});
    }
    // The most idle first; equal idle times keep the lower CPU first.
    std::stable_sort(
        byIdle.begin(), byIdle.end(),
        [](const std::pair<uint64_t, int>& a, const std::pair<uint64_t, int>& b) { return a.first > b.first; });
    std::vector<int> cpus;
    for (size_t i = 0; i < byIdle.size() && i < count; ++i) cpus.push_back(byIdle[i].second);
    return cpus;
}

int leastBusyCpu() {
    std::vector<int> cpus = leastBusyCpus(1);
    return cpus.empty() ? -1 : cpus.front();
}

bool pinThisThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Other work on the machine shows in every figure; the report says how much there was.
std::string loadAverage() {
    FILE* f = fopen("/proc/loadavg", "r");
    if (!f) return "unknown";
    char text[128] = "";
    if (!fgets(text, sizeof text, f)) text[0] = 0;
    fclose(f);
    std::istringstream in(text);
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

}  // namespace bench
