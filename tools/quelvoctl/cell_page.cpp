// The cell's page: its config, its commands through the PLC worker and
// their answers, its stream and its figures.
#include "cell_page.h"

#include <chrono>

#include "cell_command_rows.h"
#include "cell_kinds.h"
#include "json_text.h"
#include "page_command.h"

extern const char kServePage[];

namespace {

// A command that waited this long is answered 503 unsent: with one exchange of
// at most 3000 ms still ahead, its answer would come too late to be of use.
const auto kCommandWaitLimit = std::chrono::milliseconds(4000);
// How long a stop waits for an exchange with the PLC to end.
const auto kStopWait = std::chrono::milliseconds(2000);

// Why a command was not sent, as its 503 says it; counted in metrics.
Json notSent(CommandRefusal why, ServeMetrics* metrics) {
    metrics->recordRefusal(why);
    switch (why) {
        case CommandRefusal::QUEUE_FULL:
            return refusal("commands are already waiting for the PLC; try again");
        case CommandRefusal::LINK_DOWN:
            return refusal("the PLC link is down; reconnecting");
        case CommandRefusal::WAITED_TOO_LONG:
            return refusal("the PLC is slow to answer; the command waited too long and was not sent");
        case CommandRefusal::STOPPING:
            break;
    }
    return refusal("quelvoctl serve is stopping; the command was not sent");
}

// The HTTP answer to a command the worker took.
Json commandAnswer(const std::string& label, bool readsValue, const CommandOutcome& outcome, ServeMetrics* metrics,
                   int* status) {
    if (outcome.kind != CommandOutcome::RAN) {
        *status = 503;
        return notSent(outcome.kind == CommandOutcome::LINK_DOWN         ? CommandRefusal::LINK_DOWN
                       : outcome.kind == CommandOutcome::WAITED_TOO_LONG ? CommandRefusal::WAITED_TOO_LONG
                                                                         : CommandRefusal::STOPPING,
                       metrics);
    }
    *status = outcome.result == PLC_OK ? 200 : 502;
    Json json = {{"command", label}, {"result", resultJson(outcome.result)}, {"roundTripMs", outcome.roundTripMs}};
    if (readsValue && outcome.result == PLC_OK) json["value"] = outcome.value;
    return json;
}

Json configJson(const ToolContext& ctx, const ServeOptions& options) {
    Json flags = Json::array();
    for (int i = 0; i < kFlagCount; ++i) {
        std::string name = "status" + std::to_string(i);
        auto label = options.labels.find(name);
        flags.push_back(Json{{"name", name},
                             {"source", flagSource(*ctx.kind, i)},
                             {"label", label == options.labels.end() ? name : label->second}});
    }
    Json commands = Json::array();
    for (const Command& row : cellCommandRows()) {
        for (const PageForm& form : row.page) {
            if (!form.buttonHelp.empty()) commands.push_back(Json{{"name", form.name}, {"help", form.buttonHelp}});
        }
    }
    return {{"kind", ctx.kind->name},
            {"address", ctx.address},
            {"intervalMs", options.intervalMs},
            {"readOnly", options.readOnly},
            {"reopen", options.reopen},
            {"hasRegisters", ctx.kind->hasRegisters},
            // The status block that every read brings, which the page's M panel shows.
            {"statusBits", ctx.kind->statusBits},
            {"bitPrefix", ctx.kind->bitPrefix},
            // How the page names the kind, and whether an off reaches its program.
            {"title", ctx.kind->title},
            {"takesBitValues", ctx.kind->takesBitValues},
            {"flags", flags},
            {"commands", commands}};
}

PlcWorkerOptions workerOptions(const ServeOptions& options) {
    PlcWorkerOptions out;
    out.intervalMs = options.intervalMs;
    out.reopen = options.reopen;
    out.reopenMaxMs = options.reopenMaxMs;
    out.commandWaitLimit = kCommandWaitLimit;
    return out;
}

// The page's monitor and figures hear from the worker, and so does the broker when there is one.
PlcWorkerEvents workerEvents(StatusMonitor* monitor, ServeMetrics* metrics, CellBridge* bridge) {
    PlcWorkerEvents events;
    events.statusRead = [monitor, metrics, bridge](PlcResult result, double roundTripMs, const PlcStatus& status) {
        metrics->recordStatus(result, roundTripMs);
        monitor->recordStatus(result, roundTripMs, status);
        if (bridge) bridge->statusRead(result, status);
    };
    events.commandRun = [monitor, metrics](const std::string& label, PlcResult result, double roundTripMs) {
        metrics->recordCommand(result);
        monitor->recordCommand(label, result, roundTripMs);
    };
    events.linkChanged = [monitor, metrics, bridge](const LinkState& link) {
        metrics->recordLink(link);
        monitor->recordLink(link);
        if (bridge) bridge->linkChanged(link);
    };
    return events;
}

}  // namespace

CellPage::CellPage(ToolContext& ctx, const ServeOptions& options)
    : ctx_(ctx),
      options_(options),
      monitor_([this] {
          if (published) published();
      }),
      bridge(options.onBroker ? new CellBridge(options.bridge.broker,
                                               cellBridgeOptions(options.bridge, options.bridge.cellName), *ctx.kind)
                              : nullptr),
      worker(ctx, workerOptions(options), workerEvents(&monitor_, &metrics_, bridge.get())) {}

const char* CellPage::page() const { return kServePage; }

Json CellPage::config() const { return configJson(ctx_, options_); }

bool CellPage::command(const std::string& body, const Sent& sent, Answer answer, int* status, Json* json) {
    PageCommand command;
    std::string problem;
    if (!parsePageCommand(body, *ctx_.kind, &command, &problem)) {
        *status = 400;
        *json = refusal(problem);
        return false;
    }
    std::string label = command.label;
    bool readsValue = command.invocation.readsValue;
    auto exchange = command.invocation.exchange;
    PlcCommand job{label,
                   [sent, exchange](const ToolContext& ctx, int32_t* value) {
                       *sent = true;
                       return exchange(ctx, value);
                   },
                   readsValue};
    ServeMetrics* metrics = &metrics_;
    Submitted submitted =
        worker.submit(std::move(job), [answer, label, readsValue, metrics](const CommandOutcome& outcome) {
            answer([label, readsValue, outcome, metrics](int* status) {
                return commandAnswer(label, readsValue, outcome, metrics, status);
            });
        });
    if (submitted == Submitted::QUEUED) return true;
    CommandRefusal why = submitted == Submitted::LINK_DOWN  ? CommandRefusal::LINK_DOWN
                         : submitted == Submitted::STOPPING ? CommandRefusal::STOPPING
                                                            : CommandRefusal::QUEUE_FULL;
    *status = 503;
    *json = notSent(why, &metrics_);
    return false;
}

Json CellPage::unanswered(bool sent, bool stopping, int* status) {
    if (stopping) {
        *status = 503;
        return sent ? refusal("quelvoctl serve is stopping; the command was sent, and the PLC had not answered")
                    : notSent(CommandRefusal::STOPPING, &metrics_);
    }
    // One still in the queue is never sent: it has waited past the worker's wait limit.
    if (sent) {
        *status = 504;
        return refusal(
            "the PLC has not answered within 8 s; the command was sent, and its result goes to the "
            "timeline");
    }
    *status = 503;
    return notSent(CommandRefusal::WAITED_TOO_LONG, &metrics_);
}

bool CellPage::stop() { return worker.stop(kStopWait); }
