// Fault sweeps over the platform seam: every entry of the platform table is
// wrapped by a counting shim, and a scenario is run once with the Nth
// failable call failing, for N = 1, 2, ... until a run has nothing left to
// fail. The shims also account for what the library holds (heap blocks,
// sockets, ports, files, locks) so that each run can be checked for leaks.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "include/quelvo.h"
#include "runtime/platform/platform.h"

namespace fault_sweep {

// The platform calls that can fail, each a possible injection point.
enum class Call {
    Allocate,
    Reallocate,
    LockInit,
    SocketStartup,
    SocketCleanup,
    ParseIPv4,
    SocketCreateStream,
    SocketSetNoDelay,
    SocketSetTimeout,
    SocketConnect,
    SocketClose,
    SocketShutdown,
    SocketSend,
    SocketReceive,
    SocketReceiveNoWait,
    SocketWaitReadable,
    SerialOpen,
    SerialSetupQueues,
    SerialPurge,
    SerialSetLine,
    SerialSetTimeouts,
    SerialWrite,
    SerialRead,
    SerialCancelIo,
    SerialInterrupt,
    SerialClose,
    LocalTime,
    FileAttributes,
    FullPath,
    MakeDirectory,
    FileOpenAppend,
    FileWrite,
    FileFlush,
    FileClose,
    Count
};

const char* callName(Call call);

// The call a run failed: which kind, its place among the failable calls of
// the run (N), and its place among the calls of its kind (1 = the first).
struct Fault {
    Call call;
    int index;
    int occurrence;
};
std::string describe(const Fault& fault);

// What the library still held at the end of a run, counted from its start.
struct Leftovers {
    size_t heapBlocks = 0;
    size_t heapBytes = 0;
    std::vector<PlatformSocket> sockets;
    std::vector<PlatformHandle> ports;
    size_t files = 0;
    size_t locks = 0;      // initialised and not deleted
    size_t locksHeld = 0;  // entered more often than left
    bool empty() const;
    std::string describe() const;
};

// One platform call as the recorder saw it (locks and error codes left out).
struct RecordedCall {
    std::string name;
    uint64_t argument;  // the socket, port or flags, where the call has one
    std::string text;   // what consoleWrite and errorWrite were given
};

// Wraps the whole platform table while it lives and restores it afterwards.
// Only the thread that began the run is counted, failed and accounted; every
// other thread goes straight to the real operations.
class Injector {
public:
    Injector();
    ~Injector();
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // The error code a failed call of this kind reports (socket calls set
    // socketLastError, serial and file calls lastSystemError, makeDirectory
    // returns it, fullPath hands it out as errno, lockInit returns it).
    void setError(Call call, uint32_t code);
    uint32_t errorOf(Call call) const;

    // Starts accounting on the calling thread; nothing fails yet.
    void beginRun();
    // From now on the failAt-th failable call (counted from here) fails.
    void arm(int failAt);
    // From now on only the given occurrence of one kind of call fails.
    void armOnly(Call call, int occurrence);
    // Nothing fails any more; accounting goes on.
    void disarm();
    // Ends accounting and reports what was left.
    Leftovers endRun();
    // The failable calls seen since arm(), and the fault of this run if any.
    int failableCalls() const;
    const Fault* fault() const;
    // Sockets and ports whose close the run failed and that nothing closed
    // since: closed now through the real operations. Returns their number.
    int closeOrphans();

    // Records every call (but locks and error codes) while on.
    void record(bool on);
    const std::vector<RecordedCall>& recorded() const;

    // The real operations, for fixtures that need them while the shims are in.
    const PlatformOps& real() const;
};

// A scenario of a sweep. setUp and restore run outside the accounting;
// prepare and cleanUp run accounted but never fail; act runs with the Nth
// failable call failing; verify sees the fault (null once nothing was left
// to fail) and act's result.
struct Scenario {
    std::string name;
    std::function<void()> setUp;
    std::function<void()> prepare;
    std::function<int()> act;
    std::function<void(const Fault* fault, int result)> verify;
    std::function<void()> cleanUp;
    std::function<void()> restore;
};

struct SweepSummary {
    int injectionPoints = 0;
    std::map<Call, int> pointsPerCall;
    bool finished = false;  // a run passed with no failure left to inject
    std::string describe() const;
};

// Runs the scenario for N = 1, 2, ... up to maxRuns, checking after every run
// that nothing was left held. Stops early at a fatal test failure.
SweepSummary runSweep(Injector& injector, const Scenario& scenario, int maxRuns = 400);

// The result the operation gives for each kind of failed call; noFault is the result
// of the run in which nothing failed.
struct ExpectedResults {
    int noFault;
    std::map<Call, int> byCall;
    // Where one kind has different results by its place in the run.
    std::map<std::pair<Call, int>, int> byOccurrence;
};
void expectResult(const ExpectedResults& expected, const Fault* fault, int result);

// True when this build can ask LeakSanitizer; then *leaks tells whether it found any.
bool leakSanitizerCheck(bool* leaks);

}  // namespace fault_sweep
