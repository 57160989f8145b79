// The one thread that talks to the PLC for a long-running tool (serve,
// bridge): it reads the status once an interval, runs the commands waiting in
// a small queue, and keeps the link by the reconnect policy. Whatever the
// number of readers, the PLC sees the same traffic, and no reader ever waits
// on the PLC: everything the worker learns goes out through PlcWorkerEvents,
// called on the worker's thread.
//
// Use: make it with the open cell's ToolContext (the worker owns the handle
// from start() to stop(), and may replace it when it reopens the link), the
// options and the events; start(); submit() commands from any thread; stop().
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "quelvo.h"
#include "reconnect_policy.h"
#include "tool_context.h"

// One exchange the worker runs for a caller; label names it in the record.
struct PlcCommand {
    std::string label;
    std::function<PlcResult(const ToolContext&, int32_t* value)> exchange;
    bool readsValue = false;
};

// How a submitted command ended; the answer is called once with it.
struct CommandOutcome {
    enum Kind {
        RAN,              // result, value and roundTripMs hold
        LINK_DOWN,        // the link went down while it waited: not sent
        WAITED_TOO_LONG,  // the PLC was slow and it waited past the limit: not sent
        STOPPING,         // the worker stopped first: not sent
    };
    Kind kind = RAN;
    PlcResult result = PLC_OK;
    int32_t value = 0;  // when readsValue and PLC_OK
    double roundTripMs = 0;
};

// Whether submit() took a command.
enum class Submitted { QUEUED, QUEUE_FULL, LINK_DOWN, STOPPING };

// The link as the worker sees it. Times are epoch ms (0: never).
struct LinkState {
    // False from the first failed exchange or open until an exchange succeeds.
    bool answering = true;
    // Closed by the policy and not open again: commands are refused at once.
    bool down = false;
    long long failingSinceMs = 0;  // the first failure of the current run of them
    long long lastGoodReadMs = 0;
    long long nextTryInMs = -1;  // while down; -1 when no open is coming
    PlcResult lastFailure = PLC_OK;
    int attempts = 0;        // open attempts since the link went down
    long long reopened = 0;  // links opened again since the start
};

struct PlcWorkerEvents {
    std::function<void(PlcResult result, double roundTripMs, const PlcStatus& status)> statusRead;
    std::function<void(const std::string& label, PlcResult result, double roundTripMs)> commandRun;
    // Each change of LinkState, and each open attempt.
    std::function<void(const LinkState& state)> linkChanged;
};

struct PlcWorkerOptions {
    long long intervalMs = 200;
    // False: a lost link stays lost and is polled as before (--no-reopen).
    bool reopen = true;
    long long reopenMaxMs = kDefaultReopenMaxMs;
    // Names the tool in the log's lines: "quelvoctl: serve: ...".
    const char* tool = "serve";
    // Commands waiting beside the one that runs.
    size_t queueLength = 4;
    // A command that waited this long is not sent: its answer would come too late.
    std::chrono::milliseconds commandWaitLimit{4000};
};

class PlcWorker {
public:
    using Answer = std::function<void(const CommandOutcome& outcome)>;

    PlcWorker(ToolContext& ctx, const PlcWorkerOptions& options, PlcWorkerEvents events);
    ~PlcWorker();

    void start();
    // False when the PLC kept the worker in an exchange for longer than wait;
    // the thread is then left running (the caller is expected to exit).
    bool stop(std::chrono::milliseconds wait);

    // From any thread. Unless QUEUED, nothing is kept and answer is never
    // called; otherwise it is called once, from the worker's thread.
    Submitted submit(PlcCommand command, Answer answer);

    // A copy of the link's state, from any thread.
    LinkState linkState() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        PlcCommand command;
        Answer answer;
        Clock::time_point queued;
    };

    void run();
    PlcResult readStatus();
    // False when the command went unsent.
    bool runCommand(Job& job, PlcResult* result);
    // After each exchange: keeps LinkState and gives the link up when the policy says so.
    void afterExchange(PlcResult result, bool statusRead);
    void tryReopen();
    void answerAll(CommandOutcome::Kind kind);
    void publishLink();

    ToolContext& ctx_;
    const PlcWorkerOptions options_;
    const std::chrono::milliseconds interval_;
    PlcWorkerEvents events_;
    ReconnectPolicy policy_;  // the worker's thread alone
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<Job> queue_;
    LinkState link_;
    Clock::time_point nextAttempt_;  // the policy's, for the other threads
    bool stopping_ = false;
    bool done_ = false;
    std::thread thread_;
};
