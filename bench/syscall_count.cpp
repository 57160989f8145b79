// The strace side of the system call count: run the child, read strace's
// summary table, take the difference of two runs.
#include "syscall_count.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <vector>

#include "bench_support.h"
#include "test_process.h"

namespace bench {

namespace {

// strace -c prints "% time  seconds  usecs/call  calls  errors  syscall" rows;
// errors is blank when there were none.
bool parseStraceSummary(const std::string& path, SyscallCounts* counts) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    char line[512];
    bool any = false;
    while (fgets(line, sizeof line, f)) {
        std::istringstream in(line);
        std::vector<std::string> t;
        std::string word;
        while (in >> word) t.push_back(word);
        // A data row has at least five words. The heading, the dashed rules and the closing total
        // are skipped, as the total would otherwise be stored as a call of that name.
        if (t.size() < 5 || t[0] == "%" || t[0][0] == '-' || t.back() == "total") continue;
        if (t[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        double calls = atof(t[3].c_str());
        // A row of six words such as "12.50 0.000100 5 20 2 openat" gives 20 calls and 2 errors.
        // With errors blank there are five words and t[4] is already the name, so errors is 0.
        double errors = t.size() >= 6 ? atof(t[4].c_str()) : 0;
        (*counts)[t.back()] = {calls, errors};
        any = true;
    }
    fclose(f);
    return any;
}

bool straceChild(const Operation& operation, uint16_t port, int count, SyscallCounts* counts) {
    static int serial = 0;
    static const long long stamp = static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string path = "/tmp/quelvo_bench_strace_" + std::to_string(stamp) + "_" + std::to_string(serial++);
    CommandRun run = runSelfUnder("strace -f -c -o " + testproc::quoteArgument(path),
                                  std::string("--client ") + operation.id + " " + std::to_string(port) + " " +
                                      std::to_string(count) + " >/dev/null 2>&1");
    bool ok = run.status == 0 && parseStraceSummary(path, counts);
    remove(path.c_str());
    return ok;
}

}  // namespace

// With warm 100 and exchanges 1000, a call counted 105 times in the short run and 1105 times in
// the long one comes out as 1 per exchange. On failure perExchange keeps its old contents.
bool countSyscalls(const Operation& operation, uint16_t port, int warm, int exchanges, SyscallCounts* perExchange) {
    SyscallCounts low, high;
    if (!straceChild(operation, port, warm, &low) || !straceChild(operation, port, warm + exchanges, &high)) {
        return false;
    }
    perExchange->clear();
    for (auto& entry : high) {
        // Indexing low adds a zero entry for a call seen only in the longer run, so its whole
        // count stands.
        double calls = entry.second.first - low[entry.first].first;
        double errors = entry.second.second - low[entry.first].second;
        if (calls <= 0) continue;
        (*perExchange)[entry.first] = {calls / exchanges, errors / exchanges};
    }
    return true;
}

}  // namespace bench
