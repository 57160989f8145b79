// The PLC worker's loop. Commands go first, but a status read that is a whole
// interval late goes before the next command, so a stream of commands cannot
// starve the readers. While the link is down the loop only waits for the next
// open attempt.
#include "plc_worker.h"

#include <string.h>

#include "clock_text.h"

namespace {

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

PlcWorker::PlcWorker(ToolContext& ctx, const PlcWorkerOptions& options, PlcWorkerEvents events)
    : ctx_(ctx),
      options_(options),
      interval_(std::chrono::milliseconds(options.intervalMs)),
      events_(std::move(events)),
      policy_(options.reopenMaxMs) {}

PlcWorker::~PlcWorker() {
    if (!thread_.joinable()) return;
    // Never started to stop: the thread must not outlive what it uses.
    if (!stop(std::chrono::milliseconds(10000)) && thread_.joinable()) thread_.detach();
}

void PlcWorker::start() {
    thread_ = std::thread([this] { run(); });
}

bool PlcWorker::stop(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    if (!finished_.wait_for(lock, wait, [&] { return done_; })) return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

Submitted PlcWorker::submit(PlcCommand command, Answer answer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return Submitted::STOPPING;
        if (link_.down) return Submitted::LINK_DOWN;
        if (queue_.size() >= options_.queueLength) return Submitted::QUEUE_FULL;
        queue_.push_back({std::move(command), std::move(answer), Clock::now()});
    }
    wake_.notify_all();
    return Submitted::QUEUED;
}

LinkState PlcWorker::linkState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    LinkState state = link_;
    if (state.down) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - Clock::now());
        state.nextTryInMs = left.count() > 0 ? left.count() : 0;
    }
    return state;
}

void PlcWorker::run() {
    Clock::time_point nextRead = Clock::now();
    bool lastWasCommand = false;
    std::unique_lock<std::mutex> lock(mutex_);
    // A cell that could not be opened before the start is opened as a lost one.
    if (!ctx_.cellOpen && options_.reopen) {
        link_.down = true;
        link_.answering = false;
        nextAttempt_ = nextRead;
    }
    while (!stopping_) {
        Clock::time_point now = Clock::now();
        if (link_.down) {
            if (now < nextAttempt_) {
                wake_.wait_until(lock, nextAttempt_, [&] { return stopping_; });
                continue;
            }
            lock.unlock();
            tryReopen();
            // A link open again is read at once.
            nextRead = Clock::now();
            lock.lock();
            continue;
        }
        // A slow PLC makes every read late: reads and commands then take turns.
        bool readFirst = lastWasCommand && now >= nextRead + interval_;
        if (!queue_.empty() && !readFirst) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            PlcResult result = PLC_OK;
            lastWasCommand = runCommand(job, &result);
            if (lastWasCommand) afterExchange(result, false);
            lock.lock();
        } else if (now >= nextRead) {
            lastWasCommand = false;
            lock.unlock();
            // The next read starts an interval after this one started, never sooner.
            nextRead = Clock::now() + interval_;
            afterExchange(readStatus(), true);
            lock.lock();
        } else {
            wake_.wait_until(lock, nextRead, [&] { return stopping_ || !queue_.empty(); });
        }
    }
    lock.unlock();
    // Nothing waiting is sent once stopping; every caller still gets its answer.
    answerAll(CommandOutcome::STOPPING);
    lock.lock();
    done_ = true;
    finished_.notify_all();
}

PlcResult PlcWorker::readStatus() {
    auto start = Clock::now();
    PlcStatus status;
    memset(&status, 0, sizeof status);
    PlcResult result = ctx_.lib->quelvoPlc_getPlcStatus(ctx_.handle, &status);
    if (events_.statusRead) events_.statusRead(result, elapsedMs(start), status);
    return result;
}

bool PlcWorker::runCommand(Job& job, PlcResult* result) {
    CommandOutcome outcome;
    if (Clock::now() - job.queued > options_.commandWaitLimit) {
        outcome.kind = CommandOutcome::WAITED_TOO_LONG;
        job.answer(outcome);
        return false;
    }
    auto start = Clock::now();
    outcome.result = job.command.exchange(ctx_, &outcome.value);
    outcome.roundTripMs = elapsedMs(start);
    if (events_.commandRun) events_.commandRun(job.command.label, outcome.result, outcome.roundTripMs);
    job.answer(outcome);
    *result = outcome.result;
    return true;
}

void PlcWorker::afterExchange(PlcResult result, bool statusRead) {
    bool changed = false;
    bool lost = options_.reopen && policy_.recordExchange(result);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (result == PLC_OK) {
            if (statusRead) link_.lastGoodReadMs = epochMs();
            changed = !link_.answering;
            link_.answering = true;
            link_.failingSinceMs = 0;
            link_.attempts = 0;
        } else {
            changed = link_.answering || link_.lastFailure != result;
            if (link_.answering) link_.failingSinceMs = epochMs();
            link_.answering = false;
            link_.lastFailure = result;
        }
        if (lost) {
            link_.down = true;
            nextAttempt_ = policy_.nextAttempt();
            changed = true;
        }
    }
    if (lost) {
        giveUpCell(&ctx_, policy_, result, options_.tool);
        // Nothing waits for a link that is down: it may be down for a day.
        answerAll(CommandOutcome::LINK_DOWN);
    }
    if (changed) publishLink();
}

void PlcWorker::tryReopen() {
    PlcResult opened = reopenCell(&ctx_, &policy_, options_.tool);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        link_.attempts = policy_.attempts();
        if (opened == PLC_OK) {
            link_.down = false;
            ++link_.reopened;
        } else {
            link_.lastFailure = opened;
            nextAttempt_ = policy_.nextAttempt();
        }
    }
    publishLink();
}

void PlcWorker::answerAll(CommandOutcome::Kind kind) {
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(queue_);
    }
    CommandOutcome outcome;
    outcome.kind = kind;
    for (Job& job : left) job.answer(outcome);
}

void PlcWorker::publishLink() {
    if (events_.linkChanged) events_.linkChanged(linkState());
}
