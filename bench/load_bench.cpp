// The load figures: threads sharing one FX5U link, and the FX5U registry with
// thousands of links open, each beside libmodbus doing the same in this run.
// The idle links go to a peer in a child process that accepts and holds (or
// closes at once), so that neither its descriptors nor its threads load this one.
#include "load_bench.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "clients.h"
#include "machine.h"
#include "quelvo.h"
#include "test_process.h"

#if QUELVO_BENCH_HAVE_LIBMODBUS
#include <modbus.h>
#endif

namespace bench {

namespace {

// Measures the library's FX5U calls under load beside libmodbus and, for some figures, plain
// sockets. runLoad runs the parts in order: threads sharing one link, a silent link, the size of
// the registry, open/close churn and parallel opens. The parts store their results in one
// LoadFigures, which printLoadGoals judges afterwards. The timing loops take the call to measure
// as a function, so both clients run through the same code. The runs bound to CPUs take place in
// child processes that enter at runShareChild and send their figures back as SHARE lines.
typedef std::chrono::steady_clock Clock;

const int kBit = 10;
// Has to stay a handle that no open returns: failedLookup counts PLC_INVALID_HANDLE as its
// success.
const PlcHandle kUnusedHandle = 0x7FFFFF00;
const int kOpenThreads = 8;
const int kChurnWorkers = 8;
// libmodbus waits for its connect with select(), which cannot take a
// descriptor from 1024 on: its parallel opens stay below that.
const int kModbusOpenLinks = 900;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The machine's other work only ever adds time: of many short samples taken
// in turns, a low percentile is what the code itself costs.
double lowPercentile(std::vector<double> v) {
    // 0 stands for "no samples"; the goals take a figure of 0 as not measured.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Of 60 sorted samples this is index 6, the seventh smallest. With fewer than ten samples it
    // is the smallest.
    return v[v.size() / 10];
}

// openSeconds reports a failed turn as -1, so the lowest of several turns is above 0 only if all
// of them succeeded. runOpens relies on that.
double lowest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double highest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The child's loop: only system calls, since the parent has threads. It keeps
// none of the parent's descriptors, so that a link the parent closes ends.
[[noreturn]] void serveHeld(int listener, int stop, bool closeAtOnce) {
    const int kListener = 3, kStop = 4;
    // _exit rather than exit: the fork copied the parent's buffered output and exit handlers, and
    // neither may run a second time in the child.
    if (dup2(listener, kListener) < 0 || dup2(stop, kStop) < 0) _exit(1);
    // With the two needed descriptors at 3 and 4, one call drops everything from 5 up. That
    // includes the child's copy of the pipe's write end; while it stayed open, the parent closing
    // its own end would not show up on kStop.
    close_range(kStop + 1, ~0u, 0);
    int events = epoll_create1(0);
    if (events < 0) _exit(1);
    epoll_event watch = {};
    watch.events = EPOLLIN;
    watch.data.fd = kListener;
    epoll_ctl(events, EPOLL_CTL_ADD, kListener, &watch);
    watch.data.fd = kStop;
    epoll_ctl(events, EPOLL_CTL_ADD, kStop, &watch);
    epoll_event ready[64];
    char discarded[4096];
    for (;;) {
        int n = epoll_wait(events, ready, 64, -1);
        // On EINTR n is -1, so the loop below does nothing and the wait starts again.
        if (n < 0 && errno != EINTR) _exit(1);
        for (int i = 0; i < n; ++i) {
            int fd = ready[i].data.fd;
            // The parent writes nothing to the pipe. The event is the hang-up after stop() closes
            // the write end, which epoll reports without being asked. Leaving the process closes
            // the held connections as well.
            if (fd == kStop) _exit(0);
            if (fd == kListener) {
                int accepted = accept(kListener, nullptr, nullptr);
                if (accepted < 0) continue;
                if (closeAtOnce) {
                    close(accepted);
                    continue;
                }
                // EPOLLRDHUP tells of the other side's close even while unread bytes are waiting,
                // so the descriptor can be released in the same round.
                watch.events = EPOLLIN | EPOLLRDHUP;
                watch.data.fd = accepted;
                epoll_ctl(events, EPOLL_CTL_ADD, accepted, &watch);
                continue;
            }
            // A request is read and never answered; a closed link is closed here too.
            ssize_t got = recv(fd, discarded, sizeof discarded, MSG_DONTWAIT);
            // EAGAIN means that the link is merely quiet and stays open. Closing also takes the
            // descriptor out of the epoll set, since the child holds no duplicate of it.
            if (got == 0 || (got < 0 && errno != EAGAIN) || (ready[i].events & EPOLLRDHUP)) close(fd);
        }
    }
}

// A peer in a child process that accepts every connection and then holds it
// without answering (a silent PLC) or closes it at once.
class HoldingPeer {
public:
    ~HoldingPeer() { stop(); }
    bool start(bool closeAtOnce) {
        // The socket exists before the fork, so the port is known when start returns. A connect
        // that comes before the child reaches its loop waits in the backlog.
        int listener = loopbackListener(0, 4096, &port_);
        if (listener < 0) return false;
        int stopPipe[2];
        if (pipe(stopPipe) != 0) {
            close(listener);
            return false;
        }
        pid_ = fork();
        // serveHeld does not return, so what follows runs in the parent alone.
        if (pid_ == 0) serveHeld(listener, stopPipe[0], closeAtOnce);
        // The parent lets go of the listener and the read end. The child is then the holder of the
        // port, which is freed when the child exits.
        close(listener);
        close(stopPipe[0]);
        stopWrite_ = stopPipe[1];
        return pid_ > 0;
    }
    void stop() {
        // Makes a second call harmless: pid_ is -1 after the first, so an explicit stop() can be
        // followed by the one in the destructor.
        if (pid_ <= 0) return;
        close(stopWrite_);  // the child sees the pipe end and leaves
        // Waits for the child to be gone, so that its port and held connections are released when
        // stop returns and no zombie is left.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    uint16_t port() const { return port_; }
    // Sessions of one address share one link, so a different variant is the way to get another
    // link to the same peer. Variant 7 adds " 7" after the port; the default of -1 adds nothing.
    std::string address(int variant = -1) const {
        // The family's address parser ignores what follows the port.
        return "127.0.0.1:" + std::to_string(port_) + (variant >= 0 ? " " + std::to_string(variant) : "");
    }

private:
    pid_t pid_ = -1;
    int stopWrite_ = -1;
    uint16_t port_ = 0;
};

// Returns a connected descriptor that the caller has to close, or -1. A socket whose connect
// failed is closed here.
int rawConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `threads` threads calling `call` flat out for `seconds`.
ShareFigure runShared(int threads, double seconds, const std::function<bool()>& call) {
    ShareFigure figure;
    figure.threads = threads;
    std::vector<uint64_t> counts(static_cast<size_t>(threads), 0);
    std::vector<double> longest(static_cast<size_t>(threads), 0);
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::atomic<int> ready{0};
    // A plain variable, not an atomic: it is written before go is stored with release order, and
    // the threads read it after loading go with acquire order. Moving the write below the store
    // would be a data race.
    Clock::time_point stopAt;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // The threads report in before the clock starts, so the time spent creating 64 of them
            // is not part of the run and the first ones get no head start.
            ++ready;
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            // The end is looked at between calls, not during one. A call still running at stopAt
            // is finished and counted.
            while (Clock::now() < stopAt) {
                Clock::time_point start = Clock::now();
                if (!call()) {
                    failed = true;
                    break;
                }
                // Includes whatever the call waits for, such as the host mutex in the libmodbus
                // runs. This is how a starved thread shows up in the figure.
                longest[static_cast<size_t>(t)] = std::max(longest[static_cast<size_t>(t)], msSince(start));
                ++counts[static_cast<size_t>(t)];
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    Clock::time_point start = Clock::now();
    stopAt = start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    go.store(true, std::memory_order_release);
    for (auto& t : pool) t.join();
    // A failed call ends its own thread at once while the others run on to stopAt. The counts are
    // then not comparable, so the figure is returned without being marked as measured.
    if (failed) return figure;
    double sum = 0, squares = 0;
    uint64_t lowest = UINT64_MAX;
    for (int t = 0; t < threads; ++t) {
        double n = static_cast<double>(counts[static_cast<size_t>(t)]);
        sum += n;
        squares += n * n;
        lowest = std::min(lowest, counts[static_cast<size_t>(t)]);
        figure.longestMs = std::max(figure.longestMs, longest[static_cast<size_t>(t)]);
    }
    figure.measured = sum > 0;
    // Jain's fairness index, the squared sum over the number of threads times the sum of squares.
    // Two threads with 100 and 300 calls give 160000 / (2 * 100000) = 0.8. Equal counts give 1,
    // and one thread doing all the work gives 1 / threads.
    figure.jain = squares > 0 ? sum * sum / (threads * squares) : 0;
    // The same 100 and 300 calls have a mean of 200, so the lowest thread stands at 0.5.
    figure.lowestOverMean = sum > 0 ? static_cast<double>(lowest) / (sum / threads) : 0;
    // Divides by the time that really passed, not by the seconds asked for, because the last calls
    // run past stopAt.
    figure.perSecond = sum / msSince(start) * 1000.0;
    return figure;
}

// The mean time of one call over each batch, in µs, appended to `means`; false when a call failed.
bool perCallUs(const std::function<bool()>& call, int batches, int perBatch, std::vector<double>* means) {
    for (int b = 0; b < batches; ++b) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < perBatch; ++i) {
            if (!call()) return false;
        }
        // A batch of 200 calls that takes 3 ms adds 3 * 1000 / 200 = 15 µs. The clock is read
        // twice per batch, so its own cost is spread over all the calls. Batches finished before a
        // failed call stay in means.
        means->push_back(msSince(start) * 1000.0 / perBatch);
    }
    return true;
}

// Writes the same bit number and value as the modbus_write_bit calls, so that the two clients are
// given like work.
bool setM(PlcHandle handle) { return mitsubishiFX5UPlc_setM(handle, kBit, 1) == PLC_OK; }

// Turns the expected refusal into true, so that perCallUs can time it like a working call.
bool failedLookup() { return mitsubishiFX5UPlc_setM(kUnusedHandle, kBit, 1) == PLC_INVALID_HANDLE; }

// Opens links to the peer's address variants [from, to); false when one failed.
bool openLinks(const HoldingPeer& peer, int from, int to, std::vector<PlcHandle>* handles) {
    for (int i = from; i < to; ++i) {
        PlcHandle h = -1;
        // The handle is stored after a successful open, so the slots of links that did not open
        // keep the caller's -1. After a failure the links opened so far are in the vector, and
        // closing them is left to the caller.
        if (mitsubishiFX5UPlc_open(&h, peer.address(i).c_str()) != PLC_OK) return false;
        (*handles)[static_cast<size_t>(i)] = h;
    }
    return true;
}

// Takes a partly filled vector: entries still at -1 were not opened and are skipped. Emptying it
// keeps a second call from closing the same handles again.
void closeLinks(std::vector<PlcHandle>* handles) {
    for (PlcHandle h : *handles) {
        if (h >= 0) mitsubishiFX5UPlc_close(h);
    }
    handles->clear();
}

void printShare(const char* label, const ShareFigure& f) {
    if (!f.measured) {
        printf("    %-44s not measured\n", label);
        return;
    }
    printf("    %-44s Jain %.3f  longest %8.2f ms  lowest/mean %.3f  %8.0f calls/s\n", label, f.jain, f.longestMs,
           f.lowestOverMean, f.perSecond);
}

#if QUELVO_BENCH_HAVE_LIBMODBUS
// Returns a connected context, to be ended with modbusClose, or null. A context whose connect
// failed is freed here.
modbus_t* modbusConnect(uint16_t port) {
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    if (!context) return nullptr;
    modbus_set_slave(context, 1);
    if (modbus_connect(context) != 0) {
        modbus_free(context);
        return nullptr;
    }
    return context;
}

// modbus_close ends the connection but keeps the context, which modbus_free then releases; the
// order cannot be turned round.
void modbusClose(modbus_t* context) {
    modbus_close(context);
    modbus_free(context);
}
#endif

// ---- the parts of the run ----

void runSharing(const LoadOptions& o, uint16_t port, LoadFigures* f) {
    // The text after the port sets this address apart from the others used on the same port, so
    // the link is not shared with them.
    std::string address = "127.0.0.1:" + std::to_string(port) + " share";
    PlcHandle h = -1;
    if (mitsubishiFX5UPlc_open(&h, address.c_str()) != PLC_OK) return;
    f->library8 = runShared(8, o.shareSeconds, [h] { return setM(h); });
    f->library64 = runShared(64, o.shareSeconds, [h] { return setM(h); });
    mitsubishiFX5UPlc_close(h);
#if QUELVO_BENCH_HAVE_LIBMODBUS
    modbus_t* context = modbusConnect(port);
    if (!context) return;
    // A libmodbus context carries one connection and has no lock of its own, so a host program has
    // to let its threads take turns. The time spent waiting for this mutex is part of the measured
    // call.
    std::mutex hostMutex;
    auto call = [&] {
        std::lock_guard<std::mutex> guard(hostMutex);
        return modbus_write_bit(context, kBit, 1) == 1;
    };
    f->libmodbus8 = runShared(8, o.shareSeconds, call);
    f->libmodbus64 = runShared(64, o.shareSeconds, call);
    modbusClose(context);
#endif
}

void runWineSharing(const LoadOptions& o, uint16_t port, LoadFigures* f) {
    if (o.wineClient.empty()) {
        f->wineWhy = "no --wine-client given";
        return;
    }
    CommandRun run =
        runWineClient(o.wineClient, "--share " + std::to_string(port) + " 8 " + std::to_string(o.shareSeconds));
    for (const std::string& rest : run.tagged("SHARE")) {
        std::istringstream in(rest);
        ShareFigure s;
        // The client reports four numbers in this order. A line that does not parse is passed
        // over, and wineWhy then gets the status and the output of the run.
        if (in >> s.jain >> s.longestMs >> s.lowestOverMean >> s.perSecond) {
            s.measured = true;
            s.threads = 8;
            f->wine8 = s;
        }
    }
    if (!f->wine8.measured)
        f->wineWhy = "the Wine run failed (status " + std::to_string(run.status) + "): " + run.output;
}

// Two runs of the same figure as one: throughput averaged, fairness the worse.
ShareFigure mergeRuns(const ShareFigure& a, const ShareFigure& b) {
    // If either run is unmeasured, that one is returned, so the merged figure counts as unmeasured
    // too and half a result does not pass for a whole one.
    if (!a.measured || !b.measured) return a.measured ? b : a;
    ShareFigure m = a;
    // The two runs are asked to last equally long, so the plain mean of the rates will do: 900 and
    // 1100 calls/s give 1000.
    m.perSecond = (a.perSecond + b.perSecond) / 2;
    m.jain = std::min(a.jain, b.jain);
    m.longestMs = std::max(a.longestMs, b.longestMs);
    m.lowestOverMean = std::min(a.lowestOverMean, b.lowestOverMean);
    return m;
}

// runCoreSharing reads these fields back in the same order, so the two have to change together.
// The 1 or 0 after the name tells a measured figure from an empty one.
void printShareLine(const char* who, const ShareFigure& f) {
    printf("SHARE %s %d %.4f %.3f %.4f %.1f\n", who, f.measured ? 1 : 0, f.jain, f.longestMs, f.lowestOverMean,
           f.perSecond);
}

// The CPUs as taskset takes them: "3,7,1".
std::string cpuList(const std::vector<int>& cpus, size_t from, size_t count) {
    std::string list;
    // For the CPUs 3, 7, 1 with from 1 and count 2 the result is "7,1". The caller makes sure that
    // from + count stays within the list.
    for (size_t i = from; i < from + count; ++i) list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
    return list;
}

const int kTableThreads[] = {8, 64};
const int kTableCores[] = {1, 2, 4, 8};

// Each row in a child bound to the client's CPUs, the peer's connection thread
// on a CPU of its own outside them (the least busy ones).
void runCoreSharing(const LoadOptions& o, LoadFigures* f) {
    const size_t kMostCores = 8;
    std::vector<int> cpus = leastBusyCpus(kMostCores + 1);
    // One CPU for the peer and at least one for the client.
    if (cpus.size() < 2) {
        f->coresWhy = "fewer than 2 CPUs to spare";
        return;
    }
    BenchServer peer(makeProtocol(PeerKind::Fx5u), 0);
    // The first CPU goes to the peer and the client's lists start at index 1, so the two sides do
    // not compete for one.
    peer.pinConnectionsTo(cpus[0]);
    if (!peer.start()) {
        f->coresWhy = "the peer did not start";
        return;
    }
    for (int cores : kTableCores) {
        // With five CPUs found, the rows for 1, 2 and 4 cores run and the one for 8 is left out;
        // the reason is kept for the report.
        if (static_cast<size_t>(cores) + 1 > cpus.size()) {
            f->coresWhy = "only " + std::to_string(cpus.size() - 1) + " CPUs for the client";
            break;
        }
        for (int threads : kTableThreads) {
            char arguments[128];
            snprintf(arguments, sizeof arguments, "--share-child %u %d %.3f", peer.port(), threads, o.coreShareSeconds);
            // taskset binds the whole new process, and its threads inherit the binding: those of
            // runShared and any that a client library starts.
            CommandRun run = runSelfUnder("taskset -c " + cpuList(cpus, 1, static_cast<size_t>(cores)), arguments);
            CoreShareRow row;
            row.threads = threads;
            row.cores = cores;
            for (const std::string& rest : run.tagged("SHARE")) {
                std::istringstream in(rest);
                std::string who;
                int measured = 0;
                ShareFigure s;
                s.threads = threads;
                // The child sends one line per client. One that does not parse is skipped, and
                // that side of the row stays as it was constructed.
                if (!(in >> who >> measured >> s.jain >> s.longestMs >> s.lowestOverMean >> s.perSecond)) continue;
                s.measured = measured != 0;
                (who == "library" ? row.library : row.libmodbus) = s;
            }
            // Added even when the child delivered nothing, so that the row is printed as not
            // measured instead of silently missing.
            f->coreRows.push_back(row);
        }
    }
    peer.stop();
}

void printCoreSharing(const LoadFigures& f) {
    printf("  threads on one link, the client bound to 1 to 8 CPUs (taskset), the peer on another:\n");
    printf("    %7s %5s %12s %12s %7s %11s %11s %10s %10s\n", "threads", "CPUs", "quelvo/s", "libmodbus/s", "ratio",
           "Jain quelvo", "Jain modbus", "longest q", "longest m");
    for (const CoreShareRow& r : f.coreRows) {
        // Both sides are needed for the ratio. A measured run has completed at least one call, so
        // the division below has a rate to divide by.
        if (!r.library.measured || !r.libmodbus.measured) {
            printf("    %7d %5d   not measured\n", r.threads, r.cores);
            continue;
        }
        printf("    %7d %5d %12.0f %12.0f %7.3f %11.3f %11.3f %7.2f ms %7.2f ms\n", r.threads, r.cores,
               r.library.perSecond, r.libmodbus.perSecond, r.library.perSecond / r.libmodbus.perSecond, r.library.jain,
               r.libmodbus.jain, r.library.longestMs, r.libmodbus.longestMs);
    }
    if (!f.coresWhy.empty()) printf("    (%s)\n", f.coresWhy.c_str());
}

// One thread polls a link whose PLC never answers; another calls once.
void runSilent(LoadFigures* f) {
    HoldingPeer silent;
    if (!silent.start(false)) return;
    PlcHandle h = -1;
    if (mitsubishiFX5UPlc_open(&h, silent.address().c_str()) != PLC_OK) return;
    std::atomic<bool> stop{false};
    std::atomic<bool> polling{false};
    std::thread poller([&] {
        while (!stop) {
            // Set before the call, so the flag says no more than that the thread is running. The
            // sleep after the wait gives it time to get into its exchange.
            polling = true;
            mitsubishiFX5UPlc_setM(h, kBit, 1);
        }
    });
    while (!polling) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the poller is inside its exchange
    Clock::time_point start = Clock::now();
    // The result is ignored, as no answer can come; what counts is how long the call takes beside
    // the poller. The goal of 6100 ms leaves room for two deadlines of 3000 ms and 100 ms more.
    mitsubishiFX5UPlc_setM(h, kBit, 0);
    f->silentCallMs = msSince(start);
    // Has to come before the close: once woken, the poller tests stop and leaves its loop instead
    // of calling again on a closed handle.
    stop = true;
    mitsubishiFX5UPlc_close(h);  // wakes the poller
    poller.join();
}

// Runs `work` on a thread bound to `cpu` (unbound when cpu < 0) and waits for it.
void onCpu(int cpu, const std::function<void()>& work) {
    // A thread made for this one piece of work takes the binding, so the caller's own CPU affinity
    // is left alone. The join lets work use the caller's local variables by reference.
    std::thread worker([&] {
        if (cpu >= 0) pinThisThread(cpu);
        work();
    });
    worker.join();
}

// setM and a failed look-up with one link open and with idleLinks open, in
// turns. The caller and the peer's thread share one CPU, as in the timing
// above, so that no exchange waits for another CPU to wake up.
bool runRegistryScale(const LoadOptions& o, const HoldingPeer& idle, LoadFigures* f) {
    BenchServer server(makeProtocol(PeerKind::Fx5u), 0);
    int cpu = leastBusyCpu();
    server.pinConnectionsTo(cpu);
    if (!server.start()) return false;
    std::string address = server.address() + " scale";
    const int kTurns = 6;
    // A complete turn adds ten batch means to each vector, 60 over the six turns. Since the cases
    // alternate, a change in the machine's load falls on all of them and not on a single case.
    std::vector<double> one, many, lookupOne, lookupMany, sockets;
    for (int turn = 0; turn < kTurns; ++turn) {
        PlcHandle h = -1;
        // The control: as many connections open, but none of them a link.
        std::vector<int> fds;
        // One fewer than idleLinks, because the measured link makes up the number: for 1000 these
        // are 999 sockets and the link.
        for (int i = 0; i < o.idleLinks - 1; ++i) {
            int fd = rawConnect(idle.port());
            if (fd >= 0) fds.push_back(fd);
        }
        // Opened after the sockets, just as the measured link further down is opened after the
        // idle links. The two cases then differ in what the other connections are, not in their
        // number or order.
        if (mitsubishiFX5UPlc_open(&h, address.c_str()) != PLC_OK) return false;
        onCpu(cpu, [&] { perCallUs([h] { return setM(h); }, 10, 200, &sockets); });
        mitsubishiFX5UPlc_close(h);
        for (int fd : fds) close(fd);
        // Opened afresh once the sockets are closed, so that this link is measured without the
        // crowd of descriptors.
        if (mitsubishiFX5UPlc_open(&h, address.c_str()) != PLC_OK) return false;
        onCpu(cpu, [&] {
            perCallUs([h] { return setM(h); }, 10, 200, &one);
            // A look-up is far shorter than an exchange, so a batch takes 20000 of them to
            // outweigh the two clock readings.
            perCallUs(failedLookup, 10, 20000, &lookupOne);
        });
        mitsubishiFX5UPlc_close(h);
        std::vector<PlcHandle> handles(static_cast<size_t>(o.idleLinks - 1), -1);
        bool opened = openLinks(idle, 0, o.idleLinks - 1, &handles);
        // The measured link is the last one opened.
        if (opened && mitsubishiFX5UPlc_open(&h, address.c_str()) == PLC_OK) {
            onCpu(cpu, [&] {
                perCallUs([h] { return setM(h); }, 10, 200, &many);
                perCallUs(failedLookup, 10, 20000, &lookupMany);
            });
            mitsubishiFX5UPlc_close(h);
        }
        // Also runs when openLinks gave up half-way, so the links that did open are closed before
        // false is returned.
        closeLinks(&handles);
        if (!opened) return false;
    }
    f->setM1 = lowPercentile(one);
    f->setMMany = lowPercentile(many);
    f->setMSockets = lowPercentile(sockets);
    // From µs to ns: 0.12 becomes 120.
    f->failedLookup1Ns = lowPercentile(lookupOne) * 1000.0;
    f->failedLookupManyNs = lowPercentile(lookupMany) * 1000.0;
#if QUELVO_BENCH_HAVE_LIBMODBUS
    modbus_t* context = modbusConnect(server.port());
    // The library's figures are stored by now, so a missing libmodbus connection does not make
    // this part fail.
    if (!context) return true;
    auto call = [context] { return modbus_write_bit(context, kBit, 1) == 1; };
    std::vector<double> mOne, mMany;
    for (int turn = 0; turn < kTurns; ++turn) {
        onCpu(cpu, [&] { perCallUs(call, 10, 200, &mOne); });
        // libmodbus keeps no list: its other links are only open descriptors.
        std::vector<int> fds;
        for (int i = 0; i < o.idleLinks - 1; ++i) {
            int fd = rawConnect(idle.port());
            if (fd >= 0) fds.push_back(fd);
        }
        onCpu(cpu, [&] { perCallUs(call, 10, 200, &mMany); });
        // Closed within the turn, so the next turn's first measurement again runs without the
        // extra sockets.
        for (int fd : fds) close(fd);
    }
    modbusClose(context);
    f->modbus1 = lowPercentile(mOne);
    f->modbusMany = lowPercentile(mMany);
#endif
    return true;
}

// Total calls of kChurnWorkers threads in `seconds`, each on its own link,
// with or without one more thread running `churn` in a loop.
double workerThroughput(double seconds, const std::vector<std::function<bool()>>& calls,
                        const std::function<void()>& churn) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> pool;
    for (const auto& call : calls) {
        // call refers to an element of calls, not to a copy. That holds because the caller's
        // vector outlives the threads, which are joined below.
        pool.emplace_back([&stop, &total, &call] {
            uint64_t n = 0;
            while (!stop && call()) ++n;
            // Added once at the end. Counting straight into the shared atomic would make the
            // workers contend for it during the measurement.
            total += n;
        });
    }
    std::thread churner;
    // An empty function, as made from nullptr, means a quiet run: no thread is started, and
    // joinable() is false further down.
    if (churn)
        churner = std::thread([&] {
            while (!stop) churn();
        });
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
    stop = true;
    for (auto& t : pool) t.join();
    if (churner.joinable()) churner.join();
    return static_cast<double>(total.load()) / seconds;
}

// The best of several turns of each: the machine's other work only takes throughput away.
double churnRatio(double seconds, const std::vector<std::function<bool()>>& calls, const std::function<void()>& churn) {
    std::vector<double> quiet, churning;
    for (int turn = 0; turn < 4; ++turn) {
        // Quiet and churning runs alternate, so a slow phase of the machine does not fall on one
        // kind alone.
        quiet.push_back(workerThroughput(seconds, calls, nullptr));
        churning.push_back(workerThroughput(seconds, calls, churn));
    }
    double q = highest(quiet);
    // A best of 10000 calls/s quiet and 9500 churning gives 0.95. If no quiet call got through the
    // ratio is 0, which the goals show as not measured.
    return q > 0 ? highest(churning) / q : 0;
}

bool runChurn(const LoadOptions& o, uint16_t port, const HoldingPeer& idle, LoadFigures* f) {
    HoldingPeer closing;
    // The churning thread gets a peer of its own that drops connections at once, so nothing piles
    // up there and the idle peer holds just the idle links.
    if (!closing.start(true)) return false;
    std::vector<PlcHandle> workers;
    std::vector<std::function<bool()>> calls;
    for (int i = 0; i < kChurnWorkers; ++i) {
        PlcHandle h = -1;
        // The number makes the worker addresses differ. With equal ones the workers would share
        // one link, and the run would measure sharing instead of churn.
        std::string address = "127.0.0.1:" + std::to_string(port) + " worker " + std::to_string(i);
        if (mitsubishiFX5UPlc_open(&h, address.c_str()) != PLC_OK) return false;
        workers.push_back(h);
        calls.push_back([h] { return setM(h); });
    }
    std::vector<PlcHandle> handles(static_cast<size_t>(o.idleLinks), -1);
    bool opened = openLinks(idle, 0, o.idleLinks, &handles);
    std::string churnAddress = closing.address();
    if (opened) {
        f->churnRatio = churnRatio(o.churnSeconds, calls, [&churnAddress] {
            PlcHandle h = -1;
            // An open that fails is passed over and the loop simply tries again. No exchange is
            // made, so the load comes from opening and closing alone.
            if (mitsubishiFX5UPlc_open(&h, churnAddress.c_str()) == PLC_OK) mitsubishiFX5UPlc_close(h);
        });
    }
    // The library's links are closed before the libmodbus half starts, so that its connections run
    // beside plain sockets and nothing else.
    closeLinks(&handles);
    closeLinks(&workers);
#if QUELVO_BENCH_HAVE_LIBMODBUS
    std::vector<modbus_t*> contexts;
    std::vector<std::function<bool()>> modbusCalls;
    for (int i = 0; i < kChurnWorkers; ++i) {
        modbus_t* context = modbusConnect(port);
        // Stopping early leaves fewer contexts than workers, and the size test below then skips
        // the measurement.
        if (!context) break;
        contexts.push_back(context);
        modbusCalls.push_back([context] { return modbus_write_bit(context, kBit, 1) == 1; });
    }
    // The churning connection reuses this low descriptor: select() in
    // modbus_connect could not take one above 1023.
    int placeholder = dup(0);
    std::vector<int> fds;
    for (int i = 0; i < o.idleLinks; ++i) {
        int fd = rawConnect(idle.port());
        if (fd >= 0) fds.push_back(fd);
    }
    // Freed after the idle sockets have taken the higher numbers. A new socket gets the lowest
    // free descriptor, so the churning connection lands on this one.
    if (placeholder >= 0) close(placeholder);
    uint16_t churnPort = closing.port();
    // All the workers must be connected, and the reserved number has to stay below the 1024
    // descriptors that select() can take.
    if (contexts.size() == static_cast<size_t>(kChurnWorkers) && placeholder >= 0 && placeholder < 1000) {
        f->modbusChurnRatio = churnRatio(o.churnSeconds, modbusCalls, [churnPort] {
            modbus_t* context = modbus_new_tcp("127.0.0.1", churnPort);
            if (!context) return;
            modbus_connect(context);
            modbusClose(context);
        });
    }
    for (int fd : fds) close(fd);
    for (modbus_t* context : contexts) modbusClose(context);
#endif
    return opened;
}

// Seconds for `threads` threads to open `links` links between them (all
// closed afterwards), the links in blocks over the PLCs (link i to PLC
// i * peers / links): a plant's links go to many PLCs, and one listening
// socket would serialise every connection set-up.
// Seconds to open links 0 to links-1 with `open(link, peer)`, the links split
// evenly over `threads` threads and spread evenly over the peers; -1 when an
// open failed (every thread stops at the first failure).
double openSeconds(const std::vector<std::unique_ptr<HoldingPeer>>& peers, int links, int threads,
                   const std::function<bool(int link, const HoldingPeer& peer)>& open) {
    std::atomic<bool> failed{false};
    Clock::time_point start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // The bounds are cumulative shares, so the blocks meet without gap or overlap even if
            // the links do not divide evenly. Ten links on four threads give 0-1, 2-4, 5-6 and
            // 7-9.
            for (int i = links * t / threads; i < links * (t + 1) / threads && !failed; ++i) {
                // Multiplied before it is divided, or the integer division would give 0 for all
                // links. With 800 links and 8 peers, link 250 goes to peer 250 * 8 / 800 = 2.
                // Eight threads then have one peer each, while a single thread visits the peers in
                // turn.
                const HoldingPeer& peer = *peers[static_cast<size_t>(i) * peers.size() / static_cast<size_t>(links)];
                if (!open(i, peer)) failed = true;
            }
        });
    }
    for (auto& t : pool) t.join();
    // The clock stops once the last thread is done, so closing the links, which the callers do
    // afterwards, is not part of the time.
    double seconds = msSince(start) / 1000.0;
    return failed ? -1 : seconds;
}

double openTime(const std::vector<std::unique_ptr<HoldingPeer>>& peers, int links, int threads) {
    std::vector<PlcHandle> handles(static_cast<size_t>(links), -1);
    double seconds = openSeconds(peers, links, threads, [&](int i, const HoldingPeer& peer) {
        // The vector has its full size beforehand and a thread writes just the slots of its own
        // links, so no lock is needed.
        PlcHandle& handle = handles[static_cast<size_t>(i)];
        if (mitsubishiFX5UPlc_open(&handle, peer.address(i).c_str()) == PLC_OK) return true;
        // Whatever the failed open left in the handle is overwritten, so that closeLinks skips
        // this slot.
        handle = -1;
        return false;
    });
    // Also reached after a failed open, to close the links that did succeed.
    closeLinks(&handles);
    return seconds;
}

#if QUELVO_BENCH_HAVE_LIBMODBUS
double modbusOpenTime(const std::vector<std::unique_ptr<HoldingPeer>>& peers, int links, int threads) {
    std::vector<modbus_t*> contexts(static_cast<size_t>(links), nullptr);
    double seconds = openSeconds(peers, links, threads, [&](int i, const HoldingPeer& peer) {
        // The slot receives the context or null, and the same value tells openSeconds whether the
        // open worked. Null slots are skipped when closing.
        return (contexts[static_cast<size_t>(i)] = modbusConnect(peer.port())) != nullptr;
    });
    for (modbus_t* context : contexts) {
        if (context) modbusClose(context);
    }
    return seconds;
}
#endif

// The same with plain connected sockets: what the system allows.
double rawOpenTime(const std::vector<std::unique_ptr<HoldingPeer>>& peers, int links, int threads) {
    std::vector<int> fds(static_cast<size_t>(links), -1);
    double seconds = openSeconds(peers, links, threads, [&](int i, const HoldingPeer& peer) {
        // A failed connect stores -1, which both reports the failure and keeps the close loop from
        // touching the slot.
        return (fds[static_cast<size_t>(i)] = rawConnect(peer.port())) >= 0;
    });
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    return seconds;
}

bool runOpens(const LoadOptions& o, LoadFigures* f) {
    std::vector<std::unique_ptr<HoldingPeer>> peers;
    for (int i = 0; i < kOpenThreads; ++i) {
        // Held by pointer because a HoldingPeer owns its child process: a copy would carry the
        // same pid_ and stop the child when it is destroyed.
        peers.emplace_back(new HoldingPeer);
        if (!peers.back()->start(false)) return false;
    }
    std::vector<double> one, eight, rawOne, rawEight;
    // Three turns of the four cases, of which the fastest count. Other work on the machine can
    // slow an open down but not speed it up.
    for (int turn = 0; turn < 3; ++turn) {
        one.push_back(openTime(peers, o.openLinks, 1));
        eight.push_back(openTime(peers, o.openLinks, kOpenThreads));
        rawOne.push_back(rawOpenTime(peers, o.openLinks, 1));
        rawEight.push_back(rawOpenTime(peers, o.openLinks, kOpenThreads));
    }
    // If the best single-thread turn takes 2 s and the best with eight threads 0.4 s, the speed-up
    // is 5. One failed turn makes the lowest -1, and the field is then not set.
    if (lowest(rawOne) > 0 && lowest(rawEight) > 0) f->rawOpenSpeedUp = lowest(rawOne) / lowest(rawEight);
    if (*std::min_element(one.begin(), one.end()) > 0 && *std::min_element(eight.begin(), eight.end()) > 0) {
        f->openSpeedUp = lowest(one) / lowest(eight);
    }
#if QUELVO_BENCH_HAVE_LIBMODBUS
    std::vector<double> mOne, mEight;
    // Kept with the figures because it is a fixed number and not openLinks; the report names it
    // beside the libmodbus speed-up.
    f->modbusOpenLinks = kModbusOpenLinks;
    for (int turn = 0; turn < 3; ++turn) {
        mOne.push_back(modbusOpenTime(peers, kModbusOpenLinks, 1));
        mEight.push_back(modbusOpenTime(peers, kModbusOpenLinks, kOpenThreads));
    }
    if (*std::min_element(mOne.begin(), mOne.end()) > 0 && *std::min_element(mEight.begin(), mEight.end()) > 0) {
        f->modbusOpenSpeedUp = lowest(mOne) / lowest(mEight);
    }
#endif
    return true;
}

// allMet is only ever lowered, by a goal that was measured and missed, so the caller has to set it
// to true first. A figure that was not measured leaves it as it is.
void goalLine(const char* text, bool known, bool met, const std::string& figures, bool* allMet) {
    const char* word = !known ? "NOT MEASURED" : met ? "MET" : "NOT MET";
    if (known && !met) *allMet = false;
    printf("  %-13s %s: %s\n", word, text, figures.c_str());
}

// The attribute has the compiler check the arguments against the pattern, as it does for printf.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char buf[512];
    va_list args;
    va_start(args, pattern);
    // Longer text is cut to the 511 characters that fit the buffer, not written past its end.
    vsnprintf(buf, sizeof buf, pattern, args);
    va_end(args);
    return buf;
}

}  // namespace

// Entry point of the child that runCoreSharing starts: the program name, the option, then port,
// threads and seconds, hence five arguments. The exit status is 2 for wrong arguments, 1 when a
// client could not connect and 0 otherwise.
int runShareChild(int argc, char** argv) {
    if (argc != 5) return 2;
    uint16_t port = static_cast<uint16_t>(atoi(argv[2]));
    int threads = atoi(argv[3]);
    double seconds = atof(argv[4]);
    if (threads <= 0 || seconds <= 0) return 2;
    std::string address = "127.0.0.1:" + std::to_string(port);
    PlcHandle h = -1;
    if (mitsubishiFX5UPlc_open(&h, address.c_str()) != PLC_OK) return 1;
    auto library = [h] { return setM(h); };
    // In a build without libmodbus theirs keeps its initial values; its line is printed all the
    // same.
    ShareFigure ours, theirs;
#if QUELVO_BENCH_HAVE_LIBMODBUS
    modbus_t* context = modbusConnect(port);
    if (!context) return 1;
    std::mutex hostMutex;
    auto modbus = [&] {
        std::lock_guard<std::mutex> guard(hostMutex);
        return modbus_write_bit(context, kBit, 1) == 1;
    };
    // In turns, so that a change of the machine's load meets both alike.
    ours = runShared(threads, seconds / 2, library);
    theirs = runShared(threads, seconds / 2, modbus);
    // The order is library, libmodbus, libmodbus, library. A load that rises or falls steadily
    // thus weighs on both clients alike, and each has run for the full seconds in two halves.
    theirs = mergeRuns(theirs, runShared(threads, seconds / 2, modbus));
    ours = mergeRuns(ours, runShared(threads, seconds / 2, library));
    modbusClose(context);
#else
    ours = runShared(threads, seconds, library);
#endif
    mitsubishiFX5UPlc_close(h);
    printShareLine("library", ours);
    printShareLine("libmodbus", theirs);
    return 0;
}

bool runLoad(const LoadOptions& o, uint16_t port, LoadFigures* f) {
    printf("Under load: threads sharing one FX5U link, and the registry with %d links open\n", o.idleLinks);
    // The idle links, or as many plain sockets, with the opened ones and the rest beside them.
    int descriptors = o.idleLinks + o.openLinks + 256;
    // For 4000 idle links and 2000 to open this asks for 6256 descriptors. A limit that stays
    // lower gives a warning and not a failure; a part that cannot open its links reports that
    // itself.
    if (!raiseDescriptorLimit(descriptors)) {
        printf("  (the descriptor limit stays below %d: fewer links may open)\n", descriptors);
    }
    runSharing(o, port, f);
    runWineSharing(o, port, f);
    printf("  threads flat out on one link for %.1f s (libmodbus: one context behind a host std::mutex)\n",
           o.shareSeconds);
    printShare("8 threads, mitsubishiFX5UPlc_setM", f->library8);
    printShare("8 threads, libmodbus + host mutex", f->libmodbus8);
    printShare("8 threads, quelvo.dll under Wine", f->wine8);
    if (!f->wine8.measured) printf("      (Wine: %s)\n", f->wineWhy.c_str());
    printShare("64 threads, mitsubishiFX5UPlc_setM", f->library64);
    printShare("64 threads, libmodbus + host mutex", f->libmodbus64);
    // Written out before the next long part starts, so the finished figures are visible even if
    // that part fails or is interrupted.
    fflush(stdout);
    runCoreSharing(o, f);
    printCoreSharing(*f);
    fflush(stdout);
    // Leaves before the holding peer is started, so none of the many idle links are opened.
    if (o.sharingOnly) return true;
    if (o.silentLink) {
        runSilent(f);
        printf("  a call beside a thread polling a silent link (3000 ms deadline): %.0f ms\n", f->silentCallMs);
    }
    // One peer serves both the registry and the churn part. They run one after the other and close
    // their links to it themselves.
    HoldingPeer idle;
    if (!idle.start(false)) {
        fprintf(stderr, "quelvo_bench: cannot start the holding peer\n");
        return false;
    }
    if (!runRegistryScale(o, idle, f)) {
        fprintf(stderr, "quelvo_bench: could not open %d links\n", o.idleLinks);
        return false;
    }
    printf("  setM per exchange, 1 link open -> %d open (the measured link opened last):\n", o.idleLinks);
    printf("    %-44s %8.2f us -> %8.2f us = %.3f\n", "mitsubishiFX5UPlc_setM", f->setM1, f->setMMany,
           f->setM1 > 0 ? f->setMMany / f->setM1 : 0);
    printf("    %-44s %8.2f us -> %8.2f us = %.3f\n", "  the same beside as many sockets, no links", f->setM1,
           f->setMSockets, f->setM1 > 0 ? f->setMSockets / f->setM1 : 0);
    printf("    %-44s %8.2f us -> %8.2f us = %.3f\n", "libmodbus modbus_write_bit (other links: sockets)", f->modbus1,
           f->modbusMany, f->modbus1 > 0 ? f->modbusMany / f->modbus1 : 0);
    printf("  a failed look-up (setM on a handle never opened): %.1f ns with 1 link, %.1f ns with %d\n",
           f->failedLookup1Ns, f->failedLookupManyNs, o.idleLinks);
    fflush(stdout);
    if (!runChurn(o, port, idle, f)) {
        fprintf(stderr, "quelvo_bench: the churn run could not be set up\n");
        return false;
    }
    printf("  %d threads on links of their own beside %d open links, while one thread opens and closes a link:\n",
           kChurnWorkers, o.idleLinks);
    printf("    throughput churning / quiet: library %.3f, libmodbus %.3f\n", f->churnRatio, f->modbusChurnRatio);
    fflush(stdout);
    // runOpens starts peers of its own, so this child and its descriptors are released first.
    idle.stop();
    if (!runOpens(o, f)) {
        fprintf(stderr, "quelvo_bench: the open run could not be set up\n");
        return false;
    }
    printf(
        "  %d threads opening %d links vs one thread: library %.2fx; plain sockets %.2fx; libmodbus (%d links) "
        "%.2fx\n\n",
        kOpenThreads, o.openLinks, f->openSpeedUp, f->rawOpenSpeedUp, f->modbusOpenLinks, f->modbusOpenSpeedUp);
    return true;
}

// Measures nothing itself, so runLoad has to have filled the figures before. Each goal passes a
// test of whether its figure is known, which keeps an unfilled one from being judged.
void printLoadGoals(const LoadFigures& f, const LoadOptions& o, bool* allMet) {
    const ShareFigure& s8 = f.library8;
    goalLine("8 threads on one link: Jain index >= 0.95", s8.measured, s8.jain >= 0.95,
             format("%.3f (libmodbus + host mutex %.3f)", s8.jain, f.libmodbus8.jain), allMet);
    goalLine("8 threads on one link: longest call <= 50 ms", s8.measured, s8.longestMs <= 50,
             format("%.2f ms (libmodbus + host mutex %.2f ms)", s8.longestMs, f.libmodbus8.longestMs), allMet);
    goalLine(
        "64 threads on one link: lowest thread / mean >= 0.5", f.library64.measured, f.library64.lowestOverMean >= 0.5,
        format("%.3f (libmodbus + host mutex %.3f)", f.library64.lowestOverMean, f.libmodbus64.lowestOverMean), allMet);
    for (const CoreShareRow& r : f.coreRows) {
        bool known = r.library.measured && r.libmodbus.measured;
        // The 0 for an unknown ratio is a placeholder: goalLine does not judge the goal when known
        // is false.
        double ratio = known ? r.library.perSecond / r.libmodbus.perSecond : 0;
        // The verdict takes both the ratio and a longest library call of at most 50 ms, so
        // throughput cannot be bought by starving a thread.
        goalLine(format("%d threads on one link, client on %d CPU%s: calls/s / libmodbus + mutex >= 0.95", r.threads,
                        r.cores, r.cores == 1 ? "" : "s")
                     .c_str(),
                 known, ratio >= 0.95 && r.library.longestMs <= 50,
                 format("%.3f (Jain %.3f, longest %.2f ms)", ratio, r.library.jain, r.library.longestMs), allMet);
    }
    // When the run did not happen, the reason is printed in place of the figures.
    goalLine("DLL under Wine, 8 threads on one link: Jain >= 0.95, longest <= 50 ms", f.wine8.measured,
             f.wine8.jain >= 0.95 && f.wine8.longestMs <= 50,
             f.wine8.measured ? format("Jain %.3f, longest %.2f ms", f.wine8.jain, f.wine8.longestMs) : f.wineWhy,
             allMet);
    // A negative time marks the part as not run; 0 and above count as measured.
    goalLine("a call beside a thread polling a silent link <= 6100 ms", f.silentCallMs >= 0, f.silentCallMs <= 6100,
             format("%.0f ms", f.silentCallMs), allMet);
    // 10.0 µs with one link and 10.4 µs with many give 1.04, which is within the limit. The
    // figures beside it show how much of a rise comes with open descriptors alone.
    double r = f.setM1 > 0 ? f.setMMany / f.setM1 : 0;
    goalLine(format("setM with %d links open / with 1 <= 1.05", o.idleLinks).c_str(), f.setMMany > 0, r <= 1.05,
             format("%.3f (beside as many plain sockets %.3f; libmodbus %.3f)", r,
                    f.setM1 > 0 ? f.setMSockets / f.setM1 : 0, f.modbus1 > 0 ? f.modbusMany / f.modbus1 : 0),
             allMet);
    // Judged by the absolute time with many links open; the ratio to the one-link figure is
    // printed for information.
    goalLine(format("a failed look-up with %d links open <= 200 ns", o.idleLinks).c_str(), f.failedLookupManyNs > 0,
             f.failedLookupManyNs <= 200,
             format("%.1f ns (%.2fx the 1-link figure)", f.failedLookupManyNs,
                    f.failedLookup1Ns > 0 ? f.failedLookupManyNs / f.failedLookup1Ns : 0),
             allMet);
    goalLine("open/close churn beside the links: 8 threads' throughput / quiet >= 0.9", f.churnRatio > 0,
             f.churnRatio >= 0.9, format("%.3f (libmodbus %.3f)", f.churnRatio, f.modbusChurnRatio), allMet);
    // The plain-socket speed-up is printed beside it because it shows what the system itself
    // allows on this machine; the verdict uses the library's figure alone.
    goalLine(format("8 threads opening %d links / one thread >= 5", o.openLinks).c_str(), f.openSpeedUp > 0,
             f.openSpeedUp >= 5,
             format("%.2fx (plain sockets %.2fx; libmodbus, %d links, %.2fx)", f.openSpeedUp, f.rawOpenSpeedUp,
                    f.modbusOpenLinks, f.modbusOpenSpeedUp),
             allMet);
}

}  // namespace bench
