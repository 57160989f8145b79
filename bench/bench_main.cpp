// quelvo_bench: what a host pays per PLC exchange. Against the same loopback
// peers it interleaves the raw floor (a blocking socket sending the same
// request), libmodbus, and the library's exports; then scales links over
// threads against a peer that answers after 2 ms, and counts the system calls
// (strace) and heap allocations (an interposed malloc) of one exchange.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "bench_peers.h"
#include "bench_server.h"
#include "bench_support.h"
#include "clients.h"
#include "cpu_cost.h"
#include "lifecycle.h"
#include "load_bench.h"
#include "machine.h"
#include "platform/platform.h"
#include "simulator.h"
#include "syscall_count.h"
#include "test_process.h"

namespace bench {

namespace {

// Measures several ways of doing one PLC exchange and judges the ratios between them. main picks a
// mode from the first argument: a helper child, the timing child, or the full run. The full run
// starts the peers, proves that the compared clients send equal bytes, then measures stage by
// stage. The stages from timing to scaling store their figures in maps keyed by operation id. The
// printers and the goals look ids up there, and an id that is absent counts as not measured.
// Pinned timing runs in a second process of this program, which hands its figures back as TIMED
// lines.
typedef std::chrono::steady_clock Clock;

// Keep this a whole number of milliseconds: Peer divides it by 1000 for the simulator and
// printScaling does so for its heading, so 2000 becomes 2, while 2500 would lose its half.
const int kScaleDelayUs = 2000;
// The first entry has to be 1 and the list has to keep four entries, because speedUp divides the
// last point by the first and gives 0 for a list of another length.
const int kScaleLinks[] = {1, 2, 4, 8};
// Must not be smaller than the largest entry of kScaleLinks: startPeers creates this many peers
// per list, and measureScale indexes that list by link number.
const int kMaxLinks = 8;
// Uncounted exchanges before the heap calls of a session are counted; countSyscalls is given the
// same number.
const int kWarmExchanges = 20;
// Untimed exchanges on each fresh connection, so that what a session does on its first requests
// stays out of the samples.
const int kWarmPerRound = 2;
// Odd, so that the sorted samples have a true middle: index 5 / 2 = 2 is the third of five. The
// repeats share the time of one point, so 1.0 s becomes five runs of 0.2 s.
const int kFlatRepeats = 5;

// The defaults describe the full run; 300 rounds of 50 exchanges give 15000 samples per timed
// client.
struct Options {
    int rounds = 300;
    int batch = 50;
    double scaleSeconds = 1.0;
    int syscallExchanges = 1000;
    int allocExchanges = 2000;
    int cpuExchanges = 200000;
    bool usePlcsim = false;
    bool timing = true;
    bool scaling = true;
    bool syscalls = true;
    bool allocations = true;
    bool cpu = true;
    bool load = true;
    LoadOptions loadOptions;
    bool checkGoals = false;
    std::string wineClient;         // quelvo_wine_bench.exe, run under Wine when given
    std::string pin = "auto";       // the CPU of the timing: auto, none or a number
    std::vector<std::string> only;  // timed clients, when given
    // The --only list as it was typed, kept beside the split one so that runPinnedTiming can pass
    // it on to the timing child.
    std::string onlyText;
};

// The modes that main picks by the first argument are left out of this text, since they serve the
// processes the benchmark starts itself.
void usage() {
    printf(
        "usage: quelvo_bench [--quick] [--rounds N] [--batch N] [--scale-seconds S]\n"
        "                    [--syscall-exchanges N] [--alloc-exchanges N] [--server lean|plcsim]\n"
        "                    [--no-timing] [--no-scaling] [--no-syscalls] [--no-allocations] [--no-cpu]\n"
        "                    [--no-load] [--no-silent-link] [--sharing-only]\n"
        "                    [--only ID,ID,...] [--pin auto|none|CPU] [--wine-client EXE] [--check-goals]\n"
        "  --pin           the CPU the timing runs on, with every peer thread it talks to\n"
        "                  (auto: the least busy one; none: wherever the system puts them)\n"
        "  --only          time only these clients (ids as in the list of operations)\n"
        "  --wine-client   quelvo_wine_bench.exe of the Windows build: the DLL's setM under Wine\n"
        "                  against a raw Winsock client, on the FX5U peer of this run\n"
        "  --no-load       leave out the threads sharing one link and the registry with 4000 links\n"
        "  --no-silent-link  leave out the call behind a silent link (it takes up to 6 s)\n"
        "  --sharing-only  of the load, only the threads sharing one link (with the table over 1 to 8 CPUs)\n"
        "  --check-goals   exit with status 3 when a goal is not met\n");
}

// Options apply from left to right and a later one wins: "--quick --rounds 50" runs 50 rounds,
// while "--rounds 50 --quick" ends with 20. An unknown option or a missing value gives false, and
// main then prints the usage and returns 2.
bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i past the value it returns, so the loop does not read that value as an option. At
        // the end of the arguments it returns null; the condition that called it is then false, no
        // later branch matches, and the final else refuses the command line.
        auto next = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "quelvo_bench: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        const char* v = nullptr;
        if (a == "--quick") {
            o->rounds = 20;
            o->batch = 20;
            o->scaleSeconds = 0.25;
            o->syscallExchanges = 200;
            o->allocExchanges = 200;
            o->cpuExchanges = 20000;
            o->loadOptions.shareSeconds = 0.5;
            o->loadOptions.coreShareSeconds = 0.25;
            o->loadOptions.churnSeconds = 0.2;
        } else if (a == "--no-load") {
            o->load = false;
        } else if (a == "--sharing-only") {
            o->loadOptions.sharingOnly = true;
            o->loadOptions.silentLink = false;
        } else if (a == "--no-silent-link") {
            o->loadOptions.silentLink = false;
        } else if (a == "--rounds" && (v = next("--rounds"))) {
            // atoi gives 0 for text that is not a number, so such a value becomes 1 here. A count
            // of at least 1 also keeps the later divisions by it defined.
            o->rounds = std::max(1, atoi(v));
        } else if (a == "--batch" && (v = next("--batch"))) {
            o->batch = std::max(1, atoi(v));
        } else if (a == "--scale-seconds" && (v = next("--scale-seconds"))) {
            // The lower bound leaves a flat-out run 0.01 s, because runScaling divides this time
            // by kFlatRepeats.
            o->scaleSeconds = std::max(0.05, atof(v));
        } else if (a == "--syscall-exchanges" && (v = next("--syscall-exchanges"))) {
            o->syscallExchanges = std::max(1, atoi(v));
        } else if (a == "--alloc-exchanges" && (v = next("--alloc-exchanges"))) {
            o->allocExchanges = std::max(1, atoi(v));
        } else if (a == "--server" && (v = next("--server"))) {
            if (std::string(v) != "lean" && std::string(v) != "plcsim") return false;
            o->usePlcsim = std::string(v) == "plcsim";
        } else if (a == "--no-timing") {
            o->timing = false;
        } else if (a == "--no-scaling") {
            o->scaling = false;
        } else if (a == "--no-syscalls") {
            o->syscalls = false;
        } else if (a == "--no-allocations") {
            o->allocations = false;
        } else if (a == "--no-cpu") {
            o->cpu = false;
        } else if (a == "--pin" && (v = next("--pin"))) {
            o->pin = v;
            // Beside the two words, only digits pass, so a negative CPU number such as -1 is
            // refused here and runPinnedTiming can hand the text to atoi.
            if (o->pin != "auto" && o->pin != "none" && o->pin.find_first_not_of("0123456789") != std::string::npos) {
                return false;
            }
        } else if (a == "--only" && (v = next("--only"))) {
            o->onlyText = v;
            std::string list = v;
            size_t from = 0;
            // Splits at commas and drops empty items. With "a,,b" the pieces start at 0, 2 and 3;
            // the second has no length and is skipped. The last piece ends at the size of the
            // list, which moves from one past it and ends the loop.
            while (from <= list.size()) {
                size_t comma = list.find(',', from);
                if (comma == std::string::npos) comma = list.size();
                if (comma > from) o->only.push_back(list.substr(from, comma - from));
                from = comma + 1;
            }
        } else if (a == "--wine-client" && (v = next("--wine-client"))) {
            o->wineClient = v;
            // The load stage receives only its own LoadOptions, so it needs a copy of the path.
            o->loadOptions.wineClient = v;
        } else if (a == "--check-goals") {
            o->checkGoals = true;
        } else {
            return false;
        }
    }
    return true;
}

// A loopback peer of one PLC kind: the lean bench server or the simulator.
class Peer {
public:
    // Creates exactly one of the two servers, and the other methods tell by server_ which one it
    // is. A failed start is not thrown but kept in started_, so the caller has to ask started()
    // before using the port.
    Peer(PeerKind kind, bool usePlcsim, int delayUs) {
        if (usePlcsim) {
            simulator_.reset(new plcsim::Simulator(makeProtocol(kind)));
            // The simulator takes whole milliseconds where the lean server takes microseconds:
            // 2000 becomes 2, and anything below 1000 becomes 0.
            simulator_->faults().answerDelayMs = delayUs / 1000;
            started_ = simulator_->startTcp();
        } else {
            server_.reset(new BenchServer(makeProtocol(kind), delayUs));
            started_ = server_->start();
        }
    }
    bool started() const { return started_; }
    uint16_t port() const { return server_ ? server_->port() : simulator_->port(); }
    // Only the lean server can be bound to a CPU; the simulator runs where it lands.
    void pinConnectionsTo(int cpu) {
        if (server_) server_->pinConnectionsTo(cpu);
    }
    // Call this just before the exchange whose request is wanted, and captured() after it. For the
    // simulator it drops the earlier records, so that the last record afterwards belongs to that
    // exchange.
    void captureNext() {
        if (server_) {
            server_->captureNext();
        } else {
            simulator_->clearRecords();
        }
    }
    // Gives empty bytes when the simulator has recorded nothing since captureNext; sameRequest
    // treats empty bytes as a mismatch.
    plcsim::Bytes captured() const {
        if (server_) return server_->captured();
        std::vector<plcsim::Bytes> requests = simulator_->requests();
        return requests.empty() ? plcsim::Bytes() : requests.back();
    }

private:
    std::unique_ptr<BenchServer> server_;
    std::unique_ptr<plcsim::Simulator> simulator_;
    bool started_ = false;
};

// Owns the peers of this process. Sessions connect to their ports, so a Peers object has to
// outlive the sessions opened against it.
struct Peers {
    std::map<PeerKind, std::unique_ptr<Peer>> prompt;
    std::map<PeerKind, std::vector<std::unique_ptr<Peer>>> delayed;
    // One prompt peer per link for the flat-out scaling: each link its own address.
    std::map<PeerKind, std::vector<std::unique_ptr<Peer>>> flat;
    // Flat out, link i and its peer's thread share flatCpus[i]; empty: unpinned.
    std::vector<int> flatCpus;
};

// startPeers fills the flat list for this kind alone. The ids in flatIds of runScaling must belong
// to it, because measureScale indexes the list without checking its length.
const PeerKind kFlatKind = PeerKind::Fx5u;

// Stops at the first peer that does not start and leaves the reason in *error. Peers started
// before that stay in *peers and go when it is destroyed.
bool startPeers(const Options& o, Peers* peers, std::string* error) {
    // Later code dereferences the result of benchPeerOf without a test, in sameRequest and in the
    // table printers, so an operation without a row has to be caught before anything runs.
    for (const Operation& operation : operations()) {
        if (!benchPeerOf(operation.peer)) {
            *error = std::string("bench/bench_peers.cpp has no row for the peer of ") + operation.id;
            return false;
        }
    }
    for (size_t i = 0; i < kBenchPeerCount; ++i) {
        const BenchPeer& row = kBenchPeers[i];
        PeerKind kind = row.peer;
        peers->prompt[kind].reset(new Peer(kind, o.usePlcsim, 0));
        if (!peers->prompt[kind]->started()) {
            *error = std::string("cannot start the ") + row.name + " peer";
            return false;
        }
        // The other peers serve the scaling alone. The timing child switches scaling off and so
        // starts one peer per kind.
        if (!o.scaling) continue;
        // This i hides the row index of the outer loop; row and kind were read before it and still
        // refer to the outer one.
        for (int i = 0; i < kMaxLinks; ++i) {
            peers->delayed[kind].emplace_back(new Peer(kind, o.usePlcsim, kScaleDelayUs));
            if (!peers->delayed[kind].back()->started()) {
                *error = std::string("cannot start a delayed ") + row.name + " peer";
                return false;
            }
            if (kind != kFlatKind) continue;
            peers->flat[kind].emplace_back(new Peer(kind, o.usePlcsim, 0));
            if (!peers->flat[kind].back()->started()) {
                *error = std::string("cannot start a prompt ") + row.name + " peer";
                return false;
            }
        }
    }
    // Flat out, an exchange that waits for another CPU to wake costs more than
    // the exchange itself: each link and its peer get a CPU of their own, when
    // there are enough of them.
    if (o.scaling && o.pin != "none" && !o.usePlcsim) {
        // Pinning is all or nothing: with fewer than kMaxLinks CPUs in the answer, flatCpus stays
        // empty and the links run unpinned, so that the points of one table are measured under the
        // same conditions.
        std::vector<int> cpus = leastBusyCpus(static_cast<size_t>(kMaxLinks));
        if (cpus.size() == static_cast<size_t>(kMaxLinks)) {
            for (int i = 0; i < kMaxLinks; ++i)
                peers->flat[kFlatKind][static_cast<size_t>(i)]->pinConnectionsTo(cpus[static_cast<size_t>(i)]);
            // Link i has to get the CPU its peer i was bound to above. measureScale pins by the
            // same index, so the order of this list must not change.
            peers->flatCpus = cpus;
        }
    }
    return true;
}

// Sessions against the prompt peers, opened once and kept for the whole run.
class SessionPool {
public:
    // Keeps a reference, so the Peers object must outlive the pool; runBenchmark declares them in
    // that order.
    explicit SessionPool(Peers& peers) : peers_(peers) {}
    // Opens a session on the first request for an id and returns the same one afterwards. The pool
    // keeps ownership and the pointer is valid until closeAll or the pool's end. A failed opening
    // is reported and not stored, so a further call would try again.
    Session* get(const Operation& op) {
        auto it = sessions_.find(op.id);
        if (it != sessions_.end()) return it->second.get();
        std::string error;
        std::unique_ptr<Session> s = openSession(op, peers_.prompt[op.peer]->port(), &error);
        if (!s) {
            fprintf(stderr, "quelvo_bench: %s: %s\n", op.id, error.c_str());
            return nullptr;
        }
        Session* raw = s.get();
        sessions_[op.id] = std::move(s);
        return raw;
    }
    // Ends every pointer that get has handed out, including those held in the CPU subjects of
    // runBenchmark.
    void closeAll() { sessions_.clear(); }

private:
    Peers& peers_;
    std::map<std::string, std::unique_ptr<Session>> sessions_;
};

// Only the libmodbus rows can be missing. The stages skip them instead of failing, and goals based
// on them print as not measured.
bool available(const Operation& op) { return op.client != ClientKind::Libmodbus || haveLibmodbus(); }

// Ends the process on an unknown id, so callers use the reference without a test. A misspelt id in
// --only therefore ends the run with status 1; in the timing child, the parent sees that status
// and reports the timing as failed.
const Operation& op(const char* id) {
    const Operation* found = findOperation(id);
    if (!found) {
        fprintf(stderr, "quelvo_bench: unknown operation %s\n", id);
        exit(1);
    }
    return *found;
}

// ---- the check that the clients compared send the same request ----

bool sameRequest(const plcsim::Bytes& a, const plcsim::Bytes& b, PeerKind kind) {
    // Two empty captures would compare equal, although they mean that no request was seen, so they
    // count as different.
    if (a.size() != b.size() || a.empty()) return false;
    // Peers that number their requests carry a two-byte transaction id in front, which differs
    // between sessions. For a Modbus TCP write of one coil, 12 bytes long, bytes 2 to 11 are
    // compared.
    size_t from = benchPeerOf(kind)->numbersRequests ? 2 : 0;
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.end(),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
}

// Pairs each operation that names a floor with that floor and prints both requests when they
// differ. All pairs are checked before it returns, so one run shows every mismatch; runBenchmark
// then stops, since ratios between different requests would mean nothing.
bool checkRequests(Peers& peers) {
    printf("Same request on the wire (captured at the peer; Modbus transaction ids aside):\n");
    bool allSame = true;
    for (const Operation& o : operations()) {
        if (!o.floorId || !available(o)) continue;
        // The floor comes first: bytes[0] is its request and bytes[1] that of the operation being
        // checked.
        std::vector<const Operation*> group = {&op(o.floorId), &o};
        plcsim::Bytes bytes[2];
        bool ok = true;
        for (int i = 0; i < 2; ++i) {
            // Fresh sessions, so that both send their first request (a set bit).
            Peer& peer = *peers.prompt[o.peer];
            std::string error;
            std::unique_ptr<Session> s = openSession(*group[i], peer.port(), &error);
            if (!s) fprintf(stderr, "quelvo_bench: %s: %s\n", group[i]->id, error.c_str());
            // Armed after the session is open, so that what the opening itself sends is not taken
            // for the request.
            peer.captureNext();
            // The order of the tests matters: a session that failed to open is null and must not
            // be reached. Once one client has failed, the other sends nothing and the pair counts
            // as different.
            ok = ok && s && s->exchange();
            bytes[i] = peer.captured();
        }
        bool same = ok && sameRequest(bytes[0], bytes[1], o.peer);
        allSame = allSame && same;
        printf("  %-34s %-5s %s\n", o.label, same ? "same" : "DIFFERENT", plcsim::toHex(bytes[1]).c_str());
        if (!same) printf("  %-34s       %s\n", group[0]->label, plcsim::toHex(bytes[0]).c_str());
    }
    printf("\n");
    return allSame;
}

// ---- interleaved timing ----

struct Timed {
    const Operation* op;
    // Null until reconnect opens it, and replaced by a new connection at the start of each round.
    std::unique_ptr<Session> session;
    std::vector<int64_t> samples;  // ns per exchange
};

// Filled either by runTiming from its samples or by runPinnedTiming from the lines of the child;
// the default zeros stand for no samples.
struct Summary {
    double median = 0;  // µs
    double p10 = 0;
    double p90 = 0;
    size_t count = 0;
};

// Takes the nearest rank without interpolating and turns ns into µs. Of 5 samples, q = 0.9 gives
// 0.9 * 4 + 0.5 = 4.1, so index 4, the largest. nth_element reorders v, which is why v is not
// const; a later call for another q is not affected, as it depends on the values and not on their
// order.
double percentile(std::vector<int64_t>& v, double q) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

// Every round connects afresh: each connection has its own peer thread, and
// where the system places it must not favour one client for the whole run.
bool reconnect(std::vector<Timed>& timed, Peers& peers) {
    // All old connections are closed before the first new one is opened, so no connection of the
    // previous round is left beside the new ones.
    for (Timed& t : timed) t.session.reset();
    for (Timed& t : timed) {
        std::string error;
        t.session = openSession(*t.op, peers.prompt[t.op->peer]->port(), &error);
        if (!t.session) {
            fprintf(stderr, "quelvo_bench: %s: %s\n", t.op->id, error.c_str());
            return false;
        }
        for (int i = 0; i < kWarmPerRound; ++i) {
            if (!t.session->exchange()) return false;
        }
    }
    return true;
}

// Takes turns between the clients in short batches, so that a slow spell of the machine falls on
// all of them and not on one. Returns false on the first failing exchange, and *results is filled
// only after all rounds have succeeded.
bool runTiming(const Options& o, Peers& peers, std::map<std::string, Summary>* results) {
    const char* ids[] = {"fx5u-floor-setM", "fx5u-rulefloor-setM", "libmodbus-write_bit",
                         "fx5u-setM",       "fx5u-floor-getM",     "libmodbus-read_bits",
                         "fx5u-getM",       "siemens-floor-setM",  "siemens-rulefloor-setM",
                         "siemens-setM",    "fx-floor-setM",       "fx-rulefloor-setM",
                         "fx-setM"};
    std::vector<std::string> chosen(std::begin(ids), std::end(ids));
    // --only replaces the list instead of filtering it, so it can also time operations that are
    // not in the default list.
    if (!o.only.empty()) chosen = o.only;
    std::vector<Timed> timed;
    for (const std::string& id : chosen) {
        const Operation& operation = op(id.c_str());
        if (!available(operation)) continue;
        timed.push_back(Timed{&operation, nullptr, {}});
        // Space for all samples up front, 300 * 50 = 15000 by default, so that no vector grows and
        // copies its contents between two timed exchanges.
        timed.back().samples.reserve(static_cast<size_t>(o.rounds) * static_cast<size_t>(o.batch));
    }
    // One unrecorded round warms caches, the peers' threads and the sockets.
    for (int round = -1; round < o.rounds; ++round) {
        if (!reconnect(timed, peers)) return false;
        // In round 2 with the 13 default clients, k = 0 takes client 2 and k = 11 gives 13 % 13,
        // client 0. A client's whole batch runs before the next client's turn.
        for (size_t k = 0; k < timed.size(); ++k) {
            // Each round starts with another client, so no client always follows the same one.
            Timed& t = timed[(k + static_cast<size_t>(round < 0 ? 0 : round)) % timed.size()];
            for (int b = 0; b < o.batch; ++b) {
                // The two clock readings enclose nothing but the exchange; the test of ok and the
                // storing of the sample come after the second one.
                Clock::time_point start = Clock::now();
                bool ok = t.session->exchange();
                Clock::time_point end = Clock::now();
                // A failure ends the timing instead of dropping the sample, so the clients
                // compared have equal numbers of samples.
                if (!ok) {
                    fprintf(stderr, "quelvo_bench: %s failed during timing\n", t.op->id);
                    return false;
                }
                if (round >= 0) {
                    t.samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
                }
            }
        }
    }
    for (Timed& t : timed) t.session.reset();
    for (Timed& t : timed) {
        Summary s;
        s.count = t.samples.size();
        s.median = percentile(t.samples, 0.5);
        s.p10 = percentile(t.samples, 0.1);
        s.p90 = percentile(t.samples, 0.9);
        (*results)[t.op->id] = s;
    }
    return true;
}

// Rows follow the order of operations(), not that of the map, which sorts by id. A heading is
// printed whenever the peer kind changes, so operations of one kind have to stand together in that
// table.
void printTiming(const Options& o, const std::map<std::string, Summary>& results, const std::string& placement) {
    printf(
        "Time per exchange (%d interleaved rounds, fresh connections each, x %d exchanges per client, %zu samples "
        "each)\n",
        o.rounds, o.batch, static_cast<size_t>(o.rounds) * static_cast<size_t>(o.batch));
    printf("  %s\n", placement.c_str());
    printf("  %-40s %9s %8s %8s %9s %12s\n", "exchange", "median us", "p10 us", "p90 us", "x floor", "x libmodbus");
    PeerKind last = PeerKind::Fx5u;
    // Needed because last already holds a valid kind: without the flag, a table that begins with
    // FX5U rows would get no heading.
    bool first = true;
    for (const Operation& operation : operations()) {
        auto it = results.find(operation.id);
        if (it == results.end()) continue;
        if (first || operation.peer != last) printf("  %s\n", benchPeerOf(operation.peer)->name);
        first = false;
        last = operation.peer;
        const Summary& s = it->second;
        char floorRatio[32] = "";
        char modbusRatio[32] = "";
        // A ratio stays blank when the operation has no such base or the base was not timed, as
        // can happen with --only or without libmodbus.
        if (operation.floorId && results.count(operation.floorId)) {
            snprintf(floorRatio, sizeof floorRatio, "%.3f", s.median / results.at(operation.floorId).median);
        }
        if (operation.libmodbusId && results.count(operation.libmodbusId)) {
            snprintf(modbusRatio, sizeof modbusRatio, "%.3f", s.median / results.at(operation.libmodbusId).median);
        }
        printf("    %-38s %9.2f %8.2f %8.2f %9s %12s\n", operation.label, s.median, s.p10, s.p90, floorRatio,
               modbusRatio);
    }
    printf("  (ratios are of the medians; p10 is less moved by other work on the machine)\n\n");
}

// ---- scaling over links ----

struct ScalePoint {
    int links;
    double perSecond;
};

// K links to K peers of the list, one thread each, for `seconds`.
bool measureScale(const Operation& operation, const std::vector<std::unique_ptr<Peer>>& peers, int links,
                  double seconds, double* perSecond, const std::vector<int>& cpus = std::vector<int>()) {
    // Sessions are opened and warmed here, one after the other, and only then handed to the
    // threads. The vector is not changed while the threads run, and each thread uses its own
    // element.
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < links; ++i) {
        std::string error;
        sessions.push_back(openSession(operation, peers[static_cast<size_t>(i)]->port(), &error));
        if (!sessions.back()) {
            fprintf(stderr, "quelvo_bench: %s (link %d): %s\n", operation.id, i, error.c_str());
            return false;
        }
        // Warm each link once, so that connection set-up is not measured.
        if (!sessions.back()->exchange()) return false;
    }
    // The threads report in ready and wait for go, so that all links start together and the
    // creation of threads is not measured.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    // Plain variables shared with the threads. That is sound because they are written before the
    // release store to go and read after the acquire load that sees it; do not set them after that
    // store.
    Clock::time_point start;
    Clock::time_point stopAt;
    // Each thread writes its own element once, at its end, and the totals are read after the
    // joins, so neither vector needs a lock.
    std::vector<uint64_t> counts(static_cast<size_t>(links), 0);
    std::vector<Clock::time_point> ends(static_cast<size_t>(links));
    std::vector<std::thread> threads;
    for (int i = 0; i < links; ++i) {
        threads.emplace_back([&, i] {
            // An empty list leaves the thread unpinned. The pinning comes before ++ready, so that
            // a move to another CPU happens before the clock starts.
            if (static_cast<size_t>(i) < cpus.size()) pinThisThread(cpus[static_cast<size_t>(i)]);
            ++ready;
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            uint64_t n = 0;
            // The time is looked at between exchanges, so the last one may finish after stopAt; it
            // is counted, and ends records when it was done.
            while (Clock::now() < stopAt) {
                if (!sessions[static_cast<size_t>(i)]->exchange()) {
                    // Ends this link alone. The others run on until stopAt, and the point is
                    // discarded after the joins.
                    failed = true;
                    break;
                }
                ++n;
            }
            counts[static_cast<size_t>(i)] = n;
            ends[static_cast<size_t>(i)] = Clock::now();
        });
    }
    while (ready.load() < links) std::this_thread::yield();
    start = Clock::now();
    stopAt = start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    // Has to come after start and stopAt are set, since it is what makes them visible to the
    // waiting threads.
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    if (failed) {
        fprintf(stderr, "quelvo_bench: %s failed while scaling\n", operation.id);
        return false;
    }
    uint64_t total = 0;
    Clock::time_point last = start;
    for (int i = 0; i < links; ++i) {
        total += counts[static_cast<size_t>(i)];
        // The rate is taken over the time to the last finished exchange, not over the requested
        // time. With 400 exchanges done after 1.002 s of a 1 s run it is 399.2 per second;
        // dividing by 1 s would favour slow exchanges that overrun.
        last = std::max(last, ends[static_cast<size_t>(i)]);
    }
    double elapsed = std::chrono::duration<double>(last - start).count();
    *perSecond = elapsed > 0 ? static_cast<double>(total) / elapsed : 0;
    return true;
}

// The points of an id stand in the order of kScaleLinks, so the first is the one-link figure and
// the last the one with the most links. printScaling and speedUp rely on that.
typedef std::map<std::string, std::vector<ScalePoint>> ScaleResults;

// Against peers answering after 2 ms (`delayed`), or at once: loopback flat out,
// where the links share nothing but the machine, and whatever else the library
// makes them share shows as a smaller speed-up than the raw sockets'.
bool runScaling(const Options& o, Peers& peers, bool delayed, ScaleResults* results) {
    const char* delayedIds[] = {"fx5u-floor-setM", "libmodbus-write_bit", "fx5u-setM", "siemens-setM", "fx-setM"};
    const char* flatIds[] = {"fx5u-floor-setM", "fx5u-setM"};
    std::vector<const char*> ids(delayed ? std::begin(delayedIds) : std::begin(flatIds),
                                 delayed ? std::end(delayedIds) : std::end(flatIds));
    // Here most of the time is spent waiting for the peer's delay, so a single run per point is
    // used, where the flat-out part takes a median.
    if (delayed) {
        for (const char* id : ids) {
            const Operation& operation = op(id);
            if (!available(operation)) continue;
            for (int links : kScaleLinks) {
                double perSecond = 0;
                if (!measureScale(operation, peers.delayed[operation.peer], links, o.scaleSeconds, &perSecond)) {
                    return false;
                }
                (*results)[id].push_back(ScalePoint{links, perSecond});
            }
        }
        return true;
    }
    // Flat out, where the machine's other work moves single points most: each
    // point is the median of kFlatRepeats, the clients taking turns.
    for (int links : kScaleLinks) {
        // Starts empty for each number of links, so the median below is taken over runs with the
        // same number.
        std::map<std::string, std::vector<double>> samples;
        for (int repeat = 0; repeat < kFlatRepeats; ++repeat) {
            for (size_t k = 0; k < ids.size(); ++k) {
                // Shifts the starting client by one per repeat: with two ids, repeat 0 runs floor
                // then library, and repeat 1 library then floor.
                const char* id = ids[(k + static_cast<size_t>(repeat)) % ids.size()];
                const Operation& operation = op(id);
                double perSecond = 0;
                if (!measureScale(operation, peers.flat[operation.peer], links, o.scaleSeconds / kFlatRepeats,
                                  &perSecond, peers.flatCpus)) {
                    return false;
                }
                samples[id].push_back(perSecond);
            }
        }
        // One point per id is appended for this number of links, which keeps the points in the
        // order of kScaleLinks.
        for (auto& entry : samples) {
            std::sort(entry.second.begin(), entry.second.end());
            (*results)[entry.first].push_back(ScalePoint{links, entry.second[entry.second.size() / 2]});
        }
    }
    return true;
}

// pinned only chooses a line of the flat-out heading; the caller has to pass whether flatCpus was
// filled.
void printScaling(const Options& o, const ScaleResults& results, bool delayed, bool pinned = false) {
    if (delayed) {
        printf("Scaling: K links, one thread each, peer answering after %d ms, %.2f s per point\n",
               kScaleDelayUs / 1000, o.scaleSeconds);
    } else {
        printf("Scaling flat out: K links, one thread each, peers answering at once, median of %d runs of %.2f s\n",
               kFlatRepeats, o.scaleSeconds / kFlatRepeats);
        printf("  %s\n", pinned ? "each link and its peer's thread on a CPU of their own (the least busy ones)"
                                : "unpinned: fewer than 8 CPUs, --pin none or --server plcsim");
    }
    printf("  %-40s", "exchanges per second (speed-up)");
    for (int k : kScaleLinks) printf("  %15s", ("K=" + std::to_string(k)).c_str());
    printf("\n");
    for (const Operation& operation : operations()) {
        auto it = results.find(operation.id);
        if (it == results.end()) continue;
        printf("    %-38s", operation.label);
        // The base of the speed-ups in this row. The one-link point therefore shows 1.00x, or 0
        // for the whole row when it measured nothing.
        double one = it->second.front().perSecond;
        for (const ScalePoint& p : it->second) printf("  %6.0f (%5.2fx)", p.perSecond, one > 0 ? p.perSecond / one : 0);
        printf("\n");
    }
    printf("\n");
}

// ---- heap allocations ----

struct HeapFigure {
    double allocations;
    double releases;
};

// Uses the sessions of the pool, so that opening a connection is not part of the figures. The
// averages are per exchange: 2000 allocations over 2000 exchanges give 1.00.
bool runAllocations(const Options& o, SessionPool& pool, std::map<std::string, HeapFigure>* results) {
    for (const Operation& operation : operations()) {
        if (!available(operation)) continue;
        Session* s = pool.get(operation);
        if (!s) return false;
        // Buffers that a session allocates once, on its first exchanges, are in place before the
        // counting begins.
        for (int i = 0; i < kWarmExchanges; ++i) {
            if (!s->exchange()) return false;
        }
        bool ok = true;
        // Counting is limited to the loop below. It stops before the error message, as printing
        // may allocate on this thread too.
        startCountingHeap();
        for (int i = 0; i < o.allocExchanges && ok; ++i) ok = s->exchange();
        HeapCalls calls = stopCountingHeap();
        if (!ok) {
            fprintf(stderr, "quelvo_bench: %s failed while counting allocations\n", operation.id);
            return false;
        }
        (*results)[operation.id] = HeapFigure{static_cast<double>(calls.allocations) / o.allocExchanges,
                                              static_cast<double>(calls.releases) / o.allocExchanges};
    }
    return true;
}

// ---- system calls ----

bool runSyscalls(const Options& o, Peers& peers, std::map<std::string, SyscallCounts>* results) {
    // Each operation is counted against the prompt peer of this process, to which the traced
    // client connects by port. The peer's own system calls belong to this process and not to the
    // traced one.
    for (const Operation& operation : operations()) {
        if (!available(operation)) continue;
        SyscallCounts perExchange;
        if (!countSyscalls(operation, peers.prompt[operation.peer]->port(), kWarmExchanges, o.syscallExchanges,
                           &perExchange)) {
            fprintf(stderr, "quelvo_bench: strace run of %s failed\n", operation.id);
            return false;
        }
        (*results)[operation.id] = perExchange;
    }
    return true;
}

// Lists the calls of one exchange, with the failing share when there is one, and sums them into
// *total. What would round to 0.00 is left out of both: with three calls of 1.00 and one of 0.004,
// the total is 3.00.
std::string syscallText(const SyscallCounts& counts, double* total) {
    std::string text;
    *total = 0;
    for (auto& entry : counts) {
        if (entry.second.first < 0.005) continue;
        char item[96];
        if (entry.second.second >= 0.005) {
            snprintf(item, sizeof item, "%s %.2f (%.2f failing)", entry.first.c_str(), entry.second.first,
                     entry.second.second);
        } else {
            snprintf(item, sizeof item, "%s %.2f", entry.first.c_str(), entry.second.first);
        }
        if (!text.empty()) text += ", ";
        text += item;
        *total += entry.second.first;
    }
    return text;
}

void printCosts(const std::map<std::string, SyscallCounts>& syscalls, const std::map<std::string, HeapFigure>& heap,
                const std::map<std::string, double>& cpu, bool syscallsCounted) {
    printf("Per-exchange costs\n");
    printf("  syscalls: strace -f -c of a child running a fixed count, minus a shorter run\n");
    printf("  allocs:   malloc/calloc/realloc on the calling thread (interposed malloc)\n");
    printf("  lib ns:   the library's CPU time per exchange with its socket calls answered in memory\n");
    printf("  %-40s %8s %7s %7s  %s\n", "exchange", "syscalls", "allocs", "lib ns", "system calls");
    PeerKind last = PeerKind::Fx5u;
    bool first = true;
    for (const Operation& operation : operations()) {
        // A row needs a count of system calls or of heap calls. CPU time alone does not produce
        // one, and a dash marks a figure that is missing from a printed row.
        bool hasCalls = syscalls.count(operation.id) != 0;
        bool hasHeap = heap.count(operation.id) != 0;
        if (!hasCalls && !hasHeap) continue;
        if (first || operation.peer != last) printf("  %s\n", benchPeerOf(operation.peer)->name);
        first = false;
        last = operation.peer;
        double total = 0;
        std::string text = hasCalls ? syscallText(syscalls.at(operation.id), &total) : "";
        char totalText[16] = "-";
        if (hasCalls) snprintf(totalText, sizeof totalText, "%.2f", total);
        char heapText[16] = "-";
        if (hasHeap) snprintf(heapText, sizeof heapText, "%.2f", heap.at(operation.id).allocations);
        char cpuText[16] = "-";
        if (cpu.count(operation.id)) snprintf(cpuText, sizeof cpuText, "%.0f", cpu.at(operation.id));
        // "(not counted)" appears when system calls were not counted in this run at all; if they
        // were, an operation without figures gets an empty column.
        printf("    %-38s %8s %7s %7s  %s\n", operation.label, totalText, heapText, cpuText,
               hasCalls ? text.c_str() : (syscallsCounted ? "" : "(not counted)"));
    }
    printf("\n");
}

// ---- the goals ----

struct Verdict {
    // While this is false, met has no meaning and printGoal ignores it.
    bool known;
    bool met;
};

// Clears *allMet for a goal that was measured and missed, and leaves it alone otherwise. A goal
// that was not measured therefore does not change the exit status under --check-goals.
void printGoal(const char* text, Verdict v, const std::string& figures, bool* allMet) {
    const char* word = !v.known ? "NOT MEASURED" : v.met ? "MET" : "NOT MET";
    if (v.known && !v.met) *allMet = false;
    printf("  %-13s %s: %s\n", word, text, figures.c_str());
}

// The DLL's FX5U setM under Wine against a raw Winsock client, one run.
struct WineFigure {
    // Set by runWine once both the raw and the rule floor medians are above zero, which the
    // divisions in printWine and printGoals depend on.
    bool measured = false;
    double dllMedian = 0;  // µs
    double rawMedian = 0;
    double ruleFloorMedian = 0;  // the raw client under the deadline rules
    std::string why;             // when not measured
};

// A ratio of two medians as the goal line shows it.
std::string medianRatio(const std::map<std::string, Summary>& timing, const char* id, const char* baseId,
                        const char* baseName, double* ratio) {
    *ratio = timing.at(id).median / timing.at(baseId).median;
    char buf[160];
    snprintf(buf, sizeof buf, "%.2f us vs %s %.2f us = %.3f", timing.at(id).median, baseName, timing.at(baseId).median,
             *ratio);
    return buf;
}

// Gives 0 for unknown: no points for this id, another number of points than four, or a first point
// of zero. With 490 exchanges per second on one link and 3900 on eight, it gives 7.96.
double speedUp(const ScaleResults& scaling, const char* id) {
    auto it = scaling.find(id);
    if (it == scaling.end() || it->second.size() != 4 || it->second.front().perSecond <= 0) return 0;
    return it->second.back().perSecond / it->second.front().perSecond;
}

// The DLL under Wine and a raw Winsock client, interleaved as the native
// timing is, against this run's FX5U peer.
WineFigure runWine(const Options& o, Peers& peers) {
    // A missing client or a failed run is not an error of the benchmark: the reason goes into why,
    // and the goal prints as not measured.
    WineFigure figure;
    if (o.wineClient.empty()) {
        figure.why = "no --wine-client given (scripts/bench.sh builds it when mingw-w64 and wine are there)";
        return figure;
    }
    CommandRun run = runWineClient(o.wineClient, std::to_string(peers.prompt[PeerKind::Fx5u]->port()) + " " +
                                                     std::to_string(o.rounds) + " " + std::to_string(o.batch));
    for (const std::string& rest : run.tagged("WINE")) {
        std::istringstream in(rest);
        size_t samples = 0;
        // The order of the fields is fixed by what the Wine client prints: DLL median, raw median,
        // sample count, then the rule floor median. A line that breaks off early, or reports no
        // samples, does not set measured.
        if (in >> figure.dllMedian >> figure.rawMedian >> samples >> figure.ruleFloorMedian && samples > 0) {
            figure.measured = figure.rawMedian > 0 && figure.ruleFloorMedian > 0;
        }
    }
    if (!figure.measured) figure.why = "the Wine run failed (status " + std::to_string(run.status) + "): " + run.output;
    return figure;
}

void printWine(const Options& o, const WineFigure& wine) {
    printf("The 32-bit DLL under Wine (%d interleaved rounds, fresh connections each, x %d exchanges per client)\n",
           o.rounds, o.batch);
    if (!wine.measured) {
        printf("  not measured: %s\n\n", wine.why.c_str());
        return;
    }
    printf("  %-40s %9.2f us\n", "raw Winsock client: Write Single Coil", wine.rawMedian);
    printf("  %-40s %9.2f us  %.3f x raw\n", "rule floor: the same, time-outs, FIONREAD", wine.ruleFloorMedian,
           wine.ruleFloorMedian / wine.rawMedian);
    printf("  %-40s %9.2f us  %.3f x raw\n\n", "quelvo.dll mitsubishiFX5UPlc_setM", wine.dllMedian,
           wine.dllMedian / wine.rawMedian);
}

// Every figure of the goals, as ratios from this one run.
bool printGoals(const Options& o, const std::map<std::string, Summary>& timing, const ScaleResults& scaling,
                const ScaleResults& flatScaling, const std::map<std::string, HeapFigure>& heap,
                const std::map<std::string, SyscallCounts>& syscalls, const WineFigure& wine, const LoadFigures* load) {
    printf("Goals (figures of this run)\n");
    // Starts true and can only be cleared, by printGoal or by printLoadGoals, which get its
    // address.
    bool allMet = true;
    double r = 0;
    std::string figures;

    // One row per goal on a ratio of medians: id is divided by baseId, baseName is how the base is
    // called in the printed figure, and most is the largest ratio that still passes.
    struct MedianGoal {
        const char* text;
        const char* id;
        const char* baseId;
        const char* baseName;
        double most;
    } medianGoals[] = {
        {"FX5U setM median / raw floor <= 1.05", "fx5u-setM", "fx5u-floor-setM", "floor", 1.05},
        {"FX5U setM median / libmodbus modbus_write_bit <= 0.85", "fx5u-setM", "libmodbus-write_bit",
         "modbus_write_bit", 0.85},
        {"FX5U getM median / raw floor <= 1.05", "fx5u-getM", "fx5u-floor-getM", "floor", 1.05},
    };
    for (const MedianGoal& g : medianGoals) {
        // Both ids must have been timed, because medianRatio reads them with at(), which throws
        // for an id that is not in the map.
        Verdict v = {timing.count(g.id) && timing.count(g.baseId), false};
        if (v.known) {
            figures = medianRatio(timing, g.id, g.baseId, g.baseName, &r);
            v.met = r <= g.most;
        }
        printGoal(g.text, v, v.known ? figures : "", &allMet);
    }
    // For information beside the goals: it shows how much of the distance to the raw floor comes
    // from the deadline rules themselves. It does not touch allMet.
    if (timing.count("fx5u-rulefloor-setM") && timing.count("fx5u-floor-setM")) {
        printf("  %-13s (the least the deadline rules allow, the rule floor, is %.3fx the raw floor", "",
               timing.at("fx5u-rulefloor-setM").median / timing.at("fx5u-floor-setM").median);
        if (timing.count("libmodbus-write_bit"))
            printf(" and %.3fx modbus_write_bit",
                   timing.at("fx5u-rulefloor-setM").median / timing.at("libmodbus-write_bit").median);
        printf(")\n");
    }

    const char* exchangeIds[] = {"fx5u-setM",    "fx5u-getM", "fx5u-setD", "fx5u-getD", "siemens-setM",
                                 "siemens-getM", "fx-setM",   "fx-getM",   "fx-setD",   "fx-getD"};
    // Begins as unknown but met: one counted operation makes it known, and one operation above the
    // limit makes it missed. Operations that were not counted are passed over.
    Verdict v = {false, true};
    double fewest = 1e9;
    double most = 0;
    for (const char* id : exchangeIds) {
        auto c = syscalls.find(id);
        if (c == syscalls.end()) continue;
        v.known = true;
        double total = 0;
        for (auto& entry : c->second) total += entry.second.first;
        fewest = std::min(fewest, total);
        most = std::max(most, total);
        // The figure is an average, and the margin absorbs a few stray calls: 40 extra ones over
        // 1000 exchanges give 3.04 and pass, 60 give 3.06 and do not.
        if (total > 3.05) v.met = false;
    }
    char buf[256];
    snprintf(buf, sizeof buf, "%.2f to %.2f over setM/getM/setD/getD of the three families (Siemens: setM/getM)",
             fewest, most);
    printGoal("system calls per exchange, answer arriving whole = 3", v, v.known ? buf : "", &allMet);

    // Both are 0 when scaling was switched off, which leaves the goal unmeasured.
    double library = speedUp(flatScaling, "fx5u-setM");
    double raw = speedUp(flatScaling, "fx5u-floor-setM");
    v = {library > 0 && raw > 0, false};
    if (v.known) {
        // Compares how well both scale and not how fast they are: 6.00x for the library against
        // 6.10x for the raw sockets is 0.984 and passes, whatever the one-link rates were.
        v.met = library / raw >= 0.97;
        snprintf(buf, sizeof buf, "FX5U setM %.2fx vs raw sockets %.2fx = %.3f", library, raw, library / raw);
    }
    printGoal("8 links vs 1 flat out: library speed-up / raw speed-up >= 0.97", v, v.known ? buf : "", &allMet);
    // A speed-up rests on the one-link point, which moves most with the
    // machine: what eight links do against the raw sockets, beside the pinned
    // single-link ratio, shows sharing without it.
    if (v.known && timing.count("fx5u-setM") && timing.count("fx5u-floor-setM")) {
        // The medians are times, so their ratio is turned round, floor over library, to read like
        // the rate beside it: 20 us against 21 us gives 0.952. Above 1, the library is the faster
        // one in both figures.
        printf(
            "  %-13s (with 8 links the library makes %.3fx the raw sockets' exchanges per second;"
            " one link pinned, %.3fx)\n",
            "", flatScaling.at("fx5u-setM").back().perSecond / flatScaling.at("fx5u-floor-setM").back().perSecond,
            timing.at("fx5u-floor-setM").median / timing.at("fx5u-setM").median);
    }

    double delayed = speedUp(scaling, "fx5u-setM");
    // Eight links that wait for eight peers independently could reach 8x; 7.8 leaves 2.5 percent
    // for what they share.
    v = {delayed > 0, delayed >= 7.8};
    // May be the end of the map; it is dereferenced only when known is true, and speedUp gives
    // more than 0 only for an id it has found.
    auto it = scaling.find("fx5u-setM");
    if (v.known) {
        snprintf(buf, sizeof buf, "FX5U setM %.0f/s with 8 links vs %.0f/s with 1 = %.2fx", it->second.back().perSecond,
                 it->second.front().perSecond, delayed);
    }
    printGoal("8 links vs 1, peer answering after 2 ms >= 7.8", v, v.known ? buf : "", &allMet);

    v = {wine.measured, false};
    if (v.known) {
        // The raw median is above zero here, because measured requires it.
        v.met = wine.dllMedian / wine.rawMedian <= 1.10;
        snprintf(buf, sizeof buf, "%.2f us vs raw Winsock %.2f us = %.3f", wine.dllMedian, wine.rawMedian,
                 wine.dllMedian / wine.rawMedian);
    }
    printGoal("DLL under Wine: setM median / raw Winsock client <= 1.10", v, v.known ? buf : wine.why, &allMet);
    if (v.known) {
        printf("  %-13s (the rule floor under Wine is %.3fx the raw Winsock client)\n", "",
               wine.ruleFloorMedian / wine.rawMedian);
    }

    const char* zeroIds[] = {"fx5u-setM",    "fx5u-getM", "fx5u-setD", "fx5u-getD", "siemens-setM",
                             "siemens-getM", "fx-setM",   "fx-getM",   "fx-setD",   "fx-getD"};
    // Begins as unknown but met, like the goal on system calls, and one offending operation turns
    // it.
    v = {false, true};
    std::string offenders;
    double largest = 0;
    for (const char* id : zeroIds) {
        auto h = heap.find(id);
        if (h == heap.end()) continue;
        v.known = true;
        largest = std::max(largest, h->second.allocations);
        // There is no margin here, and releases count as well. A single allocation in 2000
        // exchanges is 0.0005 and misses the goal, although it prints as 0.00; the list of
        // offenders names the operation.
        if (h->second.allocations > 0 || h->second.releases > 0) {
            v.met = false;
            offenders += std::string(offenders.empty() ? "" : ", ") + id;
        }
    }
    snprintf(buf, sizeof buf, "%.2f at most", largest);
    printGoal("heap allocations per exchange (not sendString) = 0", v,
              !v.known ? ""
              : v.met  ? std::string(buf) + ", none in any family"
                       : std::string(buf) + ", allocating: " + offenders,
              &allMet);
    // load is null when the load stage was left out, and its goals are then not printed at all.
    if (load) printLoadGoals(*load, o.loadOptions, &allMet);
    printf("\n");
    return allMet;
}

// ---- the strace child ----

void silentConsole(const char*) {}

// The library as the loader would start and stop it, without its console lines.
class AttachedLibrary {
public:
    AttachedLibrary() {
        // The table of platform calls is shared by the whole process, so the former writer is put
        // back right after the attach and later console lines go where they did before.
        void (*write)(const char*) = platformOps().consoleWrite;
        platformOps().consoleWrite = silentConsole;
        libraryAttach();
        platformOps().consoleWrite = write;
    }
    ~AttachedLibrary() {
        void (*write)(const char*) = platformOps().consoleWrite;
        platformOps().consoleWrite = silentConsole;
        libraryDetach();
        platformOps().consoleWrite = write;
    }
};

// The process that gets traced: it takes an operation id, a port and a number of exchanges. It
// prints nothing of its own and reports by status: 2 for bad arguments, 1 for a failed opening or
// exchange, 0 when all were done. Since the number is given, a shorter run can be subtracted from
// a longer one to remove the cost of starting and connecting.
int runClient(int argc, char** argv) {
    if (argc != 5) return 2;
    const Operation* operation = findOperation(argv[2]);
    if (!operation) return 2;
    std::string error;
    std::unique_ptr<Session> s = openSession(*operation, static_cast<uint16_t>(atoi(argv[3])), &error);
    if (!s) return 1;
    int count = atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
        if (!s->exchange()) return 1;
    }
    return 0;
}

// Removes the line ends at the tail, so that the text can stand inside a line of the report.
std::string commandOutput(const char* command) {
    std::string out;
    testproc::runCommand(command, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// ---- the timing on one CPU ----

// The timing in a child bound to one CPU with taskset: the client and every
// peer thread it talks to share that CPU, so that no exchange waits for
// another CPU to wake up, and the figures barely move with the machine's load.
bool runPinnedTiming(const Options& o, std::map<std::string, Summary>* results, std::string* placement) {
    int cpu = o.pin == "auto" ? leastBusyCpu() : atoi(o.pin.c_str());
    // The automatic choice can come back negative, meaning that no CPU was found; a number from
    // --pin cannot, as parseOptions accepts digits only.
    if (cpu < 0) return false;
    // --timing-child has to come first, because main looks for it in argv[1]. The child knows no
    // options but those listed here, so a new option that influences the timing has to be added to
    // this command line too.
    CommandRun run = runSelfUnder("taskset -c " + std::to_string(cpu),
                                  "--timing-child --rounds " + std::to_string(o.rounds) + " --batch " +
                                      std::to_string(o.batch) + (o.usePlcsim ? " --server plcsim" : "") +
                                      (o.onlyText.empty() ? "" : " --only " + testproc::quoteArgument(o.onlyText)));
    if (run.status != 0) {
        fprintf(stderr, "quelvo_bench: the timing on CPU %d failed\n", cpu);
        return false;
    }
    // Reads the fields in the order in which runTimingChild prints them: id, count, median, p10,
    // p90. Change both together; a line that does not parse is skipped.
    for (const std::string& rest : run.tagged("TIMED")) {
        std::istringstream in(rest);
        std::string id;
        Summary s;
        if (in >> id >> s.count >> s.median >> s.p10 >> s.p90) (*results)[id] = s;
    }
    *placement = "pinned with taskset to CPU " + std::to_string(cpu) + (o.pin == "auto" ? " (the least busy)" : "") +
                 ", shared by the client and the peer threads it talks to";
    // No rows at all counts as a failure, which also covers an --only list whose clients are all
    // unavailable.
    return !results->empty();
}

// Starts its own peers instead of using the parent's, because the binding by taskset covers this
// process and its threads only. The options are taken by value, so that scaling can be switched
// off here.
int runTimingChild(Options o) {
    o.scaling = false;
    Peers peers;
    std::string error;
    if (!startPeers(o, &peers, &error)) {
        fprintf(stderr, "quelvo_bench: %s\n", error.c_str());
        return 1;
    }
    std::map<std::string, Summary> timing;
    if (!runTiming(o, peers, &timing)) return 1;
    for (auto& entry : timing) {
        // The reader splits at blanks, so an operation id must not contain any.
        printf("TIMED %s %zu %.4f %.4f %.4f\n", entry.first.c_str(), entry.second.count, entry.second.median,
               entry.second.p10, entry.second.p90);
    }
    return 0;
}

// Runs the stages in a fixed order, each skipped when its option is off. Returns 1 when a stage
// fails, 3 when --check-goals was given and a measured goal was missed, and 0 otherwise.
int runBenchmark(const Options& o) {
    Clock::time_point begun = Clock::now();
    printf("quelvo exchange benchmark\n");
    printf("  machine: %s, %u CPUs; peer: %s\n", commandOutput("uname -sr").c_str(),
           std::thread::hardware_concurrency(),
           o.usePlcsim ? "plcsim::Simulator (tools/plcsim)"
                       : "lean bench peer (bench/bench_server.cpp) answering with the plcsim protocols");
    printf("  load average at start: %s; libmodbus: %s\n\n", loadAverage().c_str(),
           haveLibmodbus() ? "linked" : "not available (its rows are skipped)");

    // Declared before the pool, so that the pool and its sessions are destroyed first, while the
    // peers still run.
    Peers peers;
    std::string error;
    if (!startPeers(o, &peers, &error)) {
        fprintf(stderr, "quelvo_bench: %s\n", error.c_str());
        return 1;
    }
    SessionPool pool(peers);
    if (!checkRequests(peers)) {
        fprintf(stderr, "quelvo_bench: the compared clients do not send the same request\n");
        return 1;
    }

    std::map<std::string, Summary> timing;
    if (o.timing) {
        std::string placement = "not pinned: the system places the client and the peer threads";
        bool pinned = o.pin != "none" && haveTool("taskset");
        if (o.pin != "none" && !pinned) placement += " (taskset is not available)";
        // Either branch fills the same map. With pinning, the child process does the timing
        // against peers of its own and the peers here take no part.
        if (pinned ? !runPinnedTiming(o, &timing, &placement) : !runTiming(o, peers, &timing)) return 1;
        printTiming(o, timing, placement);
    }
    std::map<std::string, HeapFigure> heap;
    if (o.allocations && !runAllocations(o, pool, &heap)) return 1;
    std::map<std::string, double> cpu;
    if (o.cpu) {
        std::vector<CpuSubject> subjects;
        for (const Operation& operation : operations()) {
            // Measuring needs an exchange whose socket calls can be answered in memory, so only
            // these two client kinds are taken; raw floor and libmodbus rows show a dash in that
            // column.
            bool platformCalls = operation.client == ClientKind::Library || operation.client == ClientKind::RuleFloor;
            if (!platformCalls || std::string(operation.id).find("sendString") != std::string::npos) continue;
            Session* s = pool.get(operation);
            if (!s) return 1;
            // Borrows the session from the pool, so the subjects must not be used after closeAll
            // below.
            subjects.push_back(CpuSubject{&operation, s});
        }
        if (!measureLibraryCpu(subjects, o.cpuExchanges, &cpu)) {
            fprintf(stderr, "quelvo_bench: an exchange failed with the socket calls answered in memory\n");
            return 1;
        }
    }
    // The later stages open their own connections; closing these first leaves no idle session at
    // the prompt peers while they are measured.
    pool.closeAll();

    std::map<std::string, SyscallCounts> syscalls;
    // Tells the printer whether system calls were counted. A missing strace is not a failure: the
    // table is printed without them and the goal stays unmeasured.
    bool syscallsCounted = false;
    if (o.syscalls) {
        if (!haveTool("strace")) {
            printf("System calls: not counted, strace is not available\n\n");
        } else {
            if (!runSyscalls(o, peers, &syscalls)) return 1;
            syscallsCounted = true;
        }
    }
    if (o.allocations || o.cpu || syscallsCounted) printCosts(syscalls, heap, cpu, syscallsCounted);

    ScaleResults scaling;
    ScaleResults flatScaling;
    if (o.scaling) {
        if (!runScaling(o, peers, true, &scaling)) return 1;
        printScaling(o, scaling, true);
        if (!runScaling(o, peers, false, &flatScaling)) return 1;
        printScaling(o, flatScaling, false, !peers.flatCpus.empty());
    }

    LoadFigures load;
    if (o.load && !runLoad(o.loadOptions, peers.prompt[PeerKind::Fx5u]->port(), &load)) return 1;

    WineFigure wine;
    // Belongs to the timing because it uses the same rounds and batch; with --no-timing the
    // default WineFigure leaves its goal unmeasured.
    if (o.timing) {
        wine = runWine(o, peers);
        printWine(o, wine);
    }

    bool met = printGoals(o, timing, scaling, flatScaling, heap, syscalls, wine, o.load ? &load : nullptr);
    printf("Run time: %.1f s\n", std::chrono::duration<double>(Clock::now() - begun).count());
    // The report is written out before the peers and the library are shut down.
    fflush(stdout);
    return o.checkGoals && !met ? 3 : 0;
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
    // Declared first and therefore destroyed last: the run functions have returned, and their
    // sessions are gone, before the library is detached. All modes below need it attached.
    bench::AttachedLibrary library;
    if (argc >= 2 && std::string(argv[1]) == "--client") return bench::runClient(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "--share-child") return bench::runShareChild(argc, argv);
    bool timingChild = argc >= 2 && std::string(argv[1]) == "--timing-child";
    bench::Options options;
    // For the timing child the arguments are shifted by one, so that "--timing-child" stands where
    // the program name was. parseOptions starts at index 1 and so skips it.
    if (!bench::parseOptions(argc - (timingChild ? 1 : 0), argv + (timingChild ? 1 : 0), &options)) {
        bench::usage();
        return 2;
    }
    return timingChild ? bench::runTimingChild(options) : bench::runBenchmark(options);
}
