// CellBridge: PREFIX/NAME/status and /link retained, /command taken in, its
// results to /result or to the request's own response topic.
#include "cell_bridge.h"

#include <string.h>

#include "clock_text.h"
#include "page_command.h"
#include "result_text.h"

namespace {

// How long a first connection to the broker may take before the bridge gives up.
const auto kConnectWait = std::chrono::milliseconds(5000);

// MQTT's wildcards '+' and '#' and the separator '/' lie outside the set, so a checked name can
// neither widen a topic nor add a level.
bool validLevel(const std::string& level) {
    if (level.empty() || level.size() > 64) return false;
    for (char c : level) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

// Flag i becomes bit i, so flags 0 and 3 alone give 1 + 8 = 9. With no flag set the mask is 0,
// which still differs from lastMask_'s initial -1, so the first good read is published.
int flagMask(const PlcStatus& status) {
    int mask = 0;
    for (int i = 0; i < kFlagCount; ++i) mask |= (flagOf(status, i) ? 1 : 0) << i;
    return mask;
}

// The code is null because there is no PLC result; a command that ran has a number there.
Json notSent(const Json& id, const Json& command, const std::string& why) {
    return {{"id", id}, {"command", command}, {"result", "NOT_SENT"}, {"code", nullptr}, {"error", why}};
}

// A broker drops the older connection when a second one arrives with the same client id, so prefix
// and name are both in it.
std::string clientId(const CellBridgeOptions& options) { return "quelvoctl-" + options.prefix + "-" + options.name; }

// The text is fixed before the connection is lost, so it can give no time; stop() sends its own
// offline message with one.
std::string offlineWill() { return jsonText({{"state", "offline"}, {"since", nullptr}, {"result", nullptr}}); }

}  // namespace

bool validCellName(const std::string& name) { return validLevel(name); }

// Checks one level per turn: "a/b" passes as "a", then "b", while "", "/a", "a//b" and "a/" fail
// on an empty level.
bool validTopicPrefix(const std::string& prefix) {
    size_t at = 0;
    while (true) {
        size_t slash = prefix.find('/', at);
        if (!validLevel(prefix.substr(at, slash == std::string::npos ? std::string::npos : slash - at))) return false;
        if (slash == std::string::npos) return true;
        at = slash + 1;
    }
}

// The callbacks hold this, and kind_ is a reference: the bridge must stay where it is, and the
// kind must outlive it.
CellBridge::CellBridge(const BrokerOptions& broker, const CellBridgeOptions& options, const CellKind& kind)
    : options_(options), kind_(kind) {
    MqttClient::Events events;
    events.connected = [this] { connected(); };
    events.message = [this](const MqttMessage& message) { received(message); };
    client_.reset(new MqttClient(broker, clientId(options_), MqttWill{topic("link"), offlineWill()}, events));
}

// The client goes first, while what its callbacks use still exists. Left to the members' reverse
// order, mutex_ and the payloads would be destroyed before client_.
CellBridge::~CellBridge() { client_.reset(); }

bool CellBridge::connect(std::string* problem) {
    if (client_->connect(kConnectWait, problem)) return true;
    *problem = options_.name + ": " + *problem;
    return false;
}

// On every connection, the first and each after a lost broker: a restarted
// broker may have lost the retained messages, and a cell's state moved on.
void CellBridge::connected() {
    client_->subscribe(topic("command"));
    // Publishing under the lock keeps the order: a newer payload from the worker's thread cannot
    // be overtaken by the older one sent here.
    std::lock_guard<std::mutex> lock(mutex_);
    // Until the first read the cell's state is not known: nothing to tell.
    if (!linkPayload_.empty()) client_->publish(topic("link"), linkPayload_, true);
    if (!statusPayload_.empty()) client_->publish(topic("status"), statusPayload_, true);
}

// A failed read changes the link and leaves the last status standing on the broker.
void CellBridge::statusRead(PlcResult result, const PlcStatus& status) {
    if (result != PLC_OK) {
        setLink("failing", result);
        return;
    }
    setLink("online", PLC_OK);
    std::string bits(status.bitText, strnlen(status.bitText, sizeof status.bitText));
    int mask = flagMask(status);
    std::lock_guard<std::mutex> lock(mutex_);
    // The payload's time is left out of the comparison, since it would make each read look new.
    // The published time is therefore that of the last change, not of the last read.
    if (mask == lastMask_ && bits == lastBits_) return;
    lastMask_ = mask;
    lastBits_ = bits;
    Json payload = {
        {"time", epochMs()}, {"flags", flagsJson(status)}, {"labels", labelsJson(options_.labels)}, {"bitText", bits}};
    statusPayload_ = jsonText(payload);
    client_->publish(topic("status"), statusPayload_, true);
}

// An answering link is not reported here; the next good read in statusRead sets it online.
void CellBridge::linkChanged(const LinkState& state) {
    if (!state.answering) setLink("failing", state.lastFailure);
}

// Repeated calls with the same state and result publish nothing, so "since" keeps the time of the
// change. It takes mutex_ itself, so a caller must not hold it: statusRead calls it before its own
// lock.
void CellBridge::setLink(const char* state, PlcResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (linkState_ == state && linkResult_ == result) return;
    linkState_ = state;
    linkResult_ = result;
    linkPayload_ = jsonText({{"state", state}, {"since", epochMs()}, {"result", resultName(result)}});
    client_->publish(topic("link"), linkPayload_, true);
}

// An orderly MQTT disconnect makes the broker discard the will, so the offline message is
// published first. The lock is released before disconnect(), so a callback waiting for it can
// finish. A statusRead after this would set the link online again, so the worker's events must
// have ended.
void CellBridge::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        linkState_ = "offline";
        linkPayload_ = jsonText({{"state", "offline"}, {"since", epochMs()}, {"result", resultName(linkResult_)}});
        client_->publish(topic("link"), linkPayload_, true);
    }
    client_->disconnect();
}

void CellBridge::reply(const MqttMessage& request, const Json& result) {
    std::string payload = jsonText(result);
    if (!request.responseTopic.empty()) {
        client_->publishReply(request.responseTopic, payload, request);
    } else {
        client_->publishReply(topic("result"), payload, request);
    }
}

// A command from the broker: checked like the page's, then queued for the
// worker. Whatever is wrong with it, the sender gets a result, and the PLC
// nothing.
void CellBridge::received(const MqttMessage& message) {
    // With false as the third argument a syntax error gives a discarded value instead of an
    // exception.
    Json body = Json::parse(message.payload, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        reply(message, notSent(nullptr, nullptr,
                               "the payload must be a JSON object such as {\"command\":\"open-door\",\"id\":\"1\"}"));
        return;
    }
    Json id = nullptr;
    auto idField = body.find("id");
    if (idField != body.end()) {
        if (!idField->is_string() && !idField->is_number_integer()) {
            reply(message, notSent(nullptr, body.value("command", Json()), "'id' must be a text or an integer"));
            return;
        }
        id = *idField;
        // The id is the bridge's own field; it is removed so that parsePageCommand gets the
        // command and its arguments alone.
        body.erase("id");
    }
    Json name = body.value("command", Json());
    if (options_.readOnly) {
        reply(message, notSent(id, name, "this bridge is read-only (--read-only): no command is sent to the PLC"));
        return;
    }
    // Loaded once, so the test and the submit below use the same pointer; it is null until
    // attach().
    PlcWorker* worker = worker_;
    if (!worker) {
        reply(message, notSent(id, name, "the bridge is starting; try again"));
        return;
    }
    PageCommand command;
    std::string problem;
    if (!parsePageCommand(body, kind_, &command, &problem)) {
        reply(message, notSent(id, name, problem));
        return;
    }
    PlcCommand job{command.label, command.invocation.exchange, command.invocation.readsValue};
    // The outcome can arrive after this call has returned and message is gone, so the callback
    // holds copies. It also holds this, so the bridge must outlive its queued commands.
    MqttMessage request = message;
    std::string label = command.label;
    bool readsValue = job.readsValue;
    Submitted submitted = worker->submit(job, [this, request, id, label, readsValue](const CommandOutcome& outcome) {
        switch (outcome.kind) {
            case CommandOutcome::RAN: {
                Json result = {{"id", id},
                               {"command", label},
                               {"result", resultName(outcome.result)},
                               {"code", static_cast<int>(outcome.result)}};
                if (outcome.result != PLC_OK) result["meaning"] = resultMeaning(outcome.result);
                if (readsValue && outcome.result == PLC_OK) result["value"] = outcome.value;
                result["roundTripMs"] = outcome.roundTripMs;
                reply(request, result);
                return;
            }
            case CommandOutcome::LINK_DOWN:
                return reply(request, notSent(id, label, "the link to the PLC went down while it waited"));
            case CommandOutcome::WAITED_TOO_LONG:
                return reply(request, notSent(id, label, "the PLC is slow to answer; the command waited too long"));
            case CommandOutcome::STOPPING:
                return reply(request, notSent(id, label, "the bridge is stopping"));
        }
    });
    // A queued command is answered by the callback above; a refused one is answered here.
    switch (submitted) {
        case Submitted::QUEUED:
            return;
        case Submitted::QUEUE_FULL:
            return reply(message, notSent(id, label, "commands are already waiting for the PLC; try again"));
        case Submitted::LINK_DOWN:
            return reply(message, notSent(id, label, "the link to the PLC is down"));
        case Submitted::STOPPING:
            return reply(message, notSent(id, label, "the bridge is stopping"));
    }
}
