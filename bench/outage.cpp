// quelvo_outage_bench: a plant-wide outage. N FX5U links to peers on
// 127.0.0.1 that accept and never answer are called at once, one thread each;
// every call runs into its 3000 ms deadline and writes its trace pair and its
// "recv failed" line. Prints, for each N, when the calls ended (the spread of
// one run) and how many ended outside 3000..3100 ms after they began.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "lifecycle.h"
#include "quelvo.h"

namespace {

// Monotonic, so setting the system time during the three second wait cannot change a measured
// duration.
typedef std::chrono::steady_clock Clock;

// Not handed to the library: these two bounds only judge the measured times. Both ends count as
// inside, so 3000.0 and 3100.0 ms pass and 2999.9 does not.
const int kDeadlineMs = 3000;
const int kLatestMs = 3100;
// 2000 threads reserve 500 MiB of address space at this size; the usual default of several MiB
// each would take many times that.
const size_t kThreadStack = 256 * 1024;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Accepts every connection on 127.0.0.1 and keeps it, reading nothing and
// answering nothing: a PLC that is powered but gone quiet.
class SilentPeers {
public:
    // running_ has to be true before the thread starts, or acceptAll could see false and return at
    // once.
    bool start() {
        listener_ = bench::loopbackListener(SOCK_CLOEXEC, SOMAXCONN, &port_);
        if (listener_ < 0) return false;
        running_ = true;
        thread_ = std::thread([this] { acceptAll(); });
        return true;
    }
    // The join comes before the descriptors are touched: accepted_ has no lock and belongs to the
    // accepting thread until then. A second call, as from the destructor after runOutage has
    // stopped the peers, finds nothing left to do.
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        for (int fd : accepted_) close(fd);
        accepted_.clear();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
    }
    ~SilentPeers() { stop(); }
    uint16_t port() const { return port_; }

private:
    void acceptAll() {
        while (running_) {
            pollfd wait = {listener_, POLLIN, 0};
            // The 50 ms limit lets the loop notice a cleared running_; a plain blocking accept
            // would leave stop() waiting in its join.
            if (poll(&wait, 1, 50) <= 0) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) accepted_.push_back(fd);
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::vector<int> accepted_;
};

// Points standard output and standard error at files for the run, so that
// the trace goes where a host's console would take it without filling the report.
class OutputToFiles {
public:
    // Descriptors 1 and 2 belong to the whole process, so this catches the output of every thread.
    // Flushing first sends text already buffered to the old destination. When a file cannot be
    // opened, that stream stays where it was.
    OutputToFiles(const char* out, const char* err) {
        fflush(stdout);
        fflush(stderr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        int o = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int e = open(err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (o >= 0) dup2(o, 1);
        if (e >= 0) dup2(e, 2);
        if (o >= 0) close(o);
        if (e >= 0) close(e);
    }
    ~OutputToFiles() {
        // Flushed while 1 and 2 still point at the files, so the last buffered trace lines land
        // there and linesOf can count them.
        fflush(stdout);
        fflush(stderr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
    }

private:
    int savedOut_;
    int savedErr_;
};

// Counts lines, not occurrences; a file that cannot be read gives 0.
size_t linesOf(const char* path, const char* containing) {
    std::ifstream in(path);
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) {
        if (line.find(containing) != std::string::npos) ++count;
    }
    return count;
}

// Written by its one worker thread and read by runOutage only after the join, so it needs no lock.
struct Call {
    PlcHandle handle = 0;
    PlcResult result = -1;
    Clock::time_point began;
    Clock::time_point ended;
};

// The mutex guards go and ready. One condition variable serves both directions, workers reporting
// ready and runOutage releasing them, hence notify_all: notify_one could wake another worker
// instead of runOutage.
struct StartLine {
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    int ready = 0;
};

struct Worker {
    Call* call;
    StartLine* start;
};

void* runCall(void* arg) {
    Worker* worker = static_cast<Worker*>(arg);
    {
        std::unique_lock<std::mutex> lock(worker->start->mutex);
        ++worker->start->ready;
        worker->start->released.notify_all();
        worker->start->released.wait(lock, [worker] { return worker->start->go; });
    }
    // Taken after the mutex is given up, so the queue of woken threads shows in the start delay
    // and not in the call's duration.
    worker->call->began = Clock::now();
    worker->call->result = mitsubishiFX5UPlc_setM(worker->call->handle, 10, 1);
    worker->call->ended = Clock::now();
    return nullptr;
}

// Nearest rank on a sorted copy: for 1000 values, p = 0.99 gives 0.99 * 999 + 0.5 = 989.51, so
// index 989. The values must not be empty, as size() - 1 would wrap; main admits only positive
// link counts.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[i];
}

// One outage of `links` silent links; false when it could not be set up.
bool runOutage(int links, const char* outPath, const char* errPath) {
    SilentPeers peers;
    if (!peers.start()) {
        printf("  %5d links: no listener on 127.0.0.1\n", links);
        return false;
    }
    std::vector<Call> calls(static_cast<size_t>(links));
    int opened = 0;
    for (int i = 0; i < links; ++i) {
        // Text after the port is ignored by the open but keeps the address texts apart.
        std::string address = "127.0.0.1:" + std::to_string(peers.port()) + "/" + std::to_string(i);
        if (mitsubishiFX5UPlc_open(&calls[static_cast<size_t>(i)].handle, address.c_str()) != PLC_OK) break;
        ++opened;
    }
    if (opened < links) {
        printf("  %5d links: only %d opened (descriptor limit?)\n", links, opened);
        for (int i = 0; i < opened; ++i) mitsubishiFX5UPlc_close(calls[static_cast<size_t>(i)].handle);
        return false;
    }

    StartLine start;
    // Sized once and never resized, because the threads hold pointers into workers and calls.
    std::vector<Worker> workers(static_cast<size_t>(links));
    std::vector<pthread_t> threads(static_cast<size_t>(links));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    int started = 0;
    for (int i = 0; i < links; ++i) {
        workers[static_cast<size_t>(i)] = {&calls[static_cast<size_t>(i)], &start};
        // After a failed start the threads already running still wait on `start`, which lives in
        // this frame. They are therefore released and joined as usual, and the shortfall is
        // reported afterwards.
        if (pthread_create(&threads[static_cast<size_t>(i)], &attr, runCall, &workers[static_cast<size_t>(i)]) != 0) {
            break;
        }
        ++started;
    }
    pthread_attr_destroy(&attr);
    Clock::time_point released;
    {
        OutputToFiles files(outPath, errPath);
        {
            std::unique_lock<std::mutex> lock(start.mutex);
            // Compares with started, not links: after a failed thread start, links would never be
            // reached.
            start.released.wait(lock, [&] { return start.ready == started; });
            start.go = true;
            // Read while the mutex is held, so no worker can leave its wait earlier and no start
            // delay comes out negative.
            released = Clock::now();
        }
        start.released.notify_all();
        for (int i = 0; i < started; ++i) pthread_join(threads[static_cast<size_t>(i)], nullptr);
    }
    for (int i = 0; i < links; ++i) mitsubishiFX5UPlc_close(calls[static_cast<size_t>(i)].handle);
    peers.stop();
    if (started < links) {
        printf("  %5d links: only %d threads started\n", links, started);
        return false;
    }

    std::vector<double> took, endAfterRelease, beganAfterRelease;
    int timedOut = 0, outside = 0;
    for (const Call& c : calls) {
        double t = msBetween(c.began, c.ended);
        took.push_back(t);
        endAfterRelease.push_back(msBetween(released, c.ended));
        beganAfterRelease.push_back(msBetween(released, c.began));
        if (c.result == PLC_TIMEOUT) ++timedOut;
        // Judges time alone, whatever the result; the PLC_TIMEOUT count is kept apart.
        if (t < kDeadlineMs || t > kLatestMs) ++outside;
    }
    // These texts must match the library's output exactly, or the counts drop to 0. The files are
    // truncated for each run, so only this run's lines are counted.
    size_t traced = linesOf(outPath, "DEBUG: mitsubishiFX5U plc recv: , res: 5");
    size_t recvFailed = linesOf(errPath, "ERROR: recv failed, WSA code: 10060");
    printf(
        "  %5d links: each call took %.1f / %.1f / %.1f / %.1f ms (min / median / p99 / max); %d outside %d..%d ms\n",
        links, percentile(took, 0), percentile(took, 0.5), percentile(took, 0.99), percentile(took, 1), outside,
        kDeadlineMs, kLatestMs);
    printf(
        "               all started within %.1f ms of the release; all ended %.1f..%.1f ms after it (spread %.1f ms)\n",
        percentile(beganAfterRelease, 1), percentile(endAfterRelease, 0), percentile(endAfterRelease, 1),
        percentile(endAfterRelease, 1) - percentile(endAfterRelease, 0));
    printf("               %d of %d PLC_TIMEOUT, %zu receive trace lines, %zu \"recv failed\" lines\n", timedOut, links,
           traced, recvFailed);
    // Calls outside the window do not make the run fail; they are only printed.
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts = {1000, 2000};
    if (argc > 1) {
        counts.clear();
        for (int i = 1; i < argc; ++i) {
            int n = atoi(argv[i]);
            if (n <= 0) {
                fprintf(stderr, "usage: quelvo_outage_bench [LINKS ...]   (default: 1000 2000)\n");
                return 2;
            }
            counts.push_back(n);
        }
    }
    // Both ends of a link are open in this process, so 2000 links ask for 2 * 2000 + 256 = 4256
    // descriptors.
    int largest = *std::max_element(counts.begin(), counts.end());
    // Room for both ends of every link, the listener, the log and the rest.
    if (!bench::raiseDescriptorLimit(2 * largest + 256)) {
        fprintf(stderr, "outage: cannot raise the descriptor limit to %d; fewer links may open\n", 2 * largest + 256);
    }
    libraryAttach();
    printf("== outage: N silent FX5U links on 127.0.0.1 called at once (setM, one thread each)\n");
    printf("   trace to outage_stdout.txt and quelvo_log/, standard error to outage_stderr.txt\n");
    bool all = true;
    // runOutage stands left of &&, so the remaining counts still run after one has failed.
    for (int n : counts) all = runOutage(n, "outage_stdout.txt", "outage_stderr.txt") && all;
    libraryDetach();
    return all ? 0 : 1;
}
