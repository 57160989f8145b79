// quelvoctl serve: one page, live status by Server-Sent Events, commands by
// POST. One thread reads the status once per interval and every page gets
// what it read, so the PLC sees the same traffic whatever the number of pages.
#include "serve.h"

#include <httplib.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "cell_vocabulary.h"
#include "json_text.h"
#include "nlohmann/json.hpp"
#include "result_text.h"

extern const char kServePage[];

namespace {

volatile sig_atomic_t serveStopRequested = 0;
void requestServeStop(int) { serveStopRequested = 1; }

const int kMaxPages = 32;
// Every open page holds one worker for its event stream; commands need a few more.
const int kWorkerThreads = kMaxPages + 8;
const size_t kMaxBody = 4096;
const long long kHistoryMs = 5 * 60 * 1000;
const size_t kKeptMessages = 64;
// A script posting commands in a loop must not grow the history without bound.
const size_t kKeptCommands = 2000;
const int kKeepAliveMs = 2000;
const char kTokenHeader[] = "X-Quelvo-Token";

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::string event(const char* name, const std::string& data) {
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

int flagMask(const PlcStatus& status) {
    int mask = 0;
    for (int i = 0; i < kFlagCount; ++i) mask |= flagOf(status, i) ? 1 << i : 0;
    return mask;
}

bool sameToken(const std::string& given, const std::string& expected) {
    // Compared in full whatever differs, so the time taken says nothing.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    }
    return difference == 0;
}

// What the pages see: the last status read, the link's counts, and five
// minutes of flag changes and commands; each update also goes out as an event.
class CellMonitor {
public:
    void recordStatus(PlcResult result, double roundTripMs, const PlcStatus& status) {
        std::lock_guard<std::mutex> lock(mutex_);
        long long t = nowMs();
        ++counts_[result];
        ++statusReads_;
        int mask = result == PLC_OK ? flagMask(status) : -1;
        if (result == PLC_OK && mask != lastMask_) {
            flagChanges_.push_back({t, mask});
            lastMask_ = mask;
        }
        prune(t);
        lastStatus_ = "{\"t\":" + std::to_string(t) + ",\"result\":" + resultJson(result) +
                      ",\"roundTripMs\":" + std::to_string(roundTripMs) +
                      ",\"status\":" + (result == PLC_OK ? statusJson(status) : std::string("null")) +
                      ",\"statusReads\":" + std::to_string(statusReads_) + ",\"counts\":" + countsJson() + "}";
        publish(event("status", lastStatus_));
    }

    void recordCommand(const std::string& label, PlcResult result, double roundTripMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        long long t = nowMs();
        ++counts_[result];
        std::string json = "{\"t\":" + std::to_string(t) + ",\"command\":" + jsonString(label) +
                           ",\"result\":" + resultJson(result) + ",\"roundTripMs\":" + std::to_string(roundTripMs) +
                           "}";
        commands_.push_back({t, json});
        if (commands_.size() > kKeptCommands) commands_.pop_front();
        prune(t);
        publish(event("command", json));
    }

    // A page's first events: the history and the last status, and the number
    // after which its next events start.
    std::string snapshot(uint64_t* after) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string samples, commands;
        for (const FlagChange& c : flagChanges_) {
            samples += (samples.empty() ? "[" : ",[") + std::to_string(c.t) + "," + std::to_string(c.mask) + "]";
        }
        for (const Command& c : commands_) commands += (commands.empty() ? "" : ",") + c.json;
        *after = sequence_;
        std::string out = event("history", "{\"now\":" + std::to_string(nowMs()) + ",\"samples\":[" + samples +
                                               "],\"commands\":[" + commands + "]}");
        if (!lastStatus_.empty()) out += event("status", lastStatus_);
        return out;
    }

    // Waits up to timeoutMs for events after *after; false once stopping. A
    // page that fell too far behind starts again from a snapshot.
    bool nextEvents(uint64_t* after, int timeoutMs, std::string* out) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return stopping_ || sequence_ > *after; });
        if (stopping_) return false;
        if (sequence_ == *after) return true;
        if (messages_.empty() || messages_.front().first > *after + 1) {
            lock.unlock();
            *out = snapshot(after);
            return true;
        }
        for (const auto& message : messages_) {
            if (message.first > *after) *out += message.second;
        }
        *after = sequence_;
        return true;
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

private:
    struct FlagChange {
        long long t;
        int mask;
    };
    struct Command {
        long long t;
        std::string json;
    };

    void publish(const std::string& message) {
        messages_.push_back({++sequence_, message});
        while (messages_.size() > kKeptMessages) messages_.pop_front();
        changed_.notify_all();
    }

    // The oldest change stays as long as it is the flags' state at the window's start.
    void prune(long long t) {
        while (flagChanges_.size() > 1 && flagChanges_[1].t < t - kHistoryMs) flagChanges_.pop_front();
        while (!commands_.empty() && commands_.front().t < t - kHistoryMs) commands_.pop_front();
    }

    std::string countsJson() const {
        std::string out;
        for (const auto& count : counts_) {
            out += (out.empty() ? "" : ",") + jsonString(resultName(count.first)) + ":" + std::to_string(count.second);
        }
        return "{" + out + "}";
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    uint64_t sequence_ = 0;
    std::deque<std::pair<uint64_t, std::string>> messages_;
    std::deque<FlagChange> flagChanges_;
    std::deque<Command> commands_;
    int lastMask_ = -1;
    long long statusReads_ = 0;
    std::map<PlcResult, long long> counts_;
    std::string lastStatus_;
};

void pollStatus(const ToolContext& ctx, long long intervalMs, CellMonitor* monitor) {
    while (!monitor->stopping()) {
        auto start = std::chrono::steady_clock::now();
        PlcStatus status;
        memset(&status, 0, sizeof status);
        PlcResult result = ctx.lib->quelvoPlc_getPlcStatus(ctx.handle, &status);
        monitor->recordStatus(result, elapsedMs(start), status);
        // The next read starts an interval after this one started, never sooner.
        while (!monitor->stopping() && elapsedMs(start) < intervalMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void replyJson(httplib::Response& res, int status, const std::string& json) {
    res.status = status;
    res.set_content(json + "\n", "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& message) {
    replyJson(res, status, "{\"error\":" + jsonString(message) + "}");
}

// A command the page sent, checked before anything goes to the PLC.
struct PageCommand {
    std::string label;  // for the timeline: "open-door", "set-m M15=1"
    std::function<PlcResult(const ToolContext&, int32_t* value)> run;
    bool readsValue = false;
};

bool integerField(const nlohmann::json& body, const char* name, long long* value, std::string* problem) {
    auto field = body.find(name);
    if (field == body.end() || !field->is_number_integer()) {
        *problem = std::string("'") + name + "' must be an integer";
        return false;
    }
    *value = field->get<long long>();
    return true;
}

bool onlyFields(const nlohmann::json& body, std::initializer_list<const char*> allowed, std::string* problem) {
    for (auto& item : body.items()) {
        bool known = false;
        for (const char* name : allowed) known = known || item.key() == name;
        if (!known) {
            *problem = "unexpected field '" + item.key() + "'";
            return false;
        }
    }
    return true;
}

bool parsePageCommand(const std::string& text, PlcType type, PageCommand* command, std::string* problem) {
    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        *problem = "the body must be a JSON object such as {\"command\":\"open-door\"}";
        return false;
    }
    auto nameField = body.find("command");
    if (nameField == body.end() || !nameField->is_string()) {
        *problem = "'command' must be a text";
        return false;
    }
    std::string name = nameField->get<std::string>();
    command->label = name;
    if (const NamedCommand* named = findNamedCommand(name)) {
        if (!onlyFields(body, {"command"}, problem)) return false;
        CellCommand QuelvoLibrary::*call = named->call;
        command->run = [call](const ToolContext& ctx, int32_t*) { return (ctx.lib->*call)(ctx.handle); };
        return true;
    }
    for (const NamedMode& mode : kNamedModes) {
        std::string base = mode.name;
        if (name != base + "-on" && name != base + "-off") continue;
        if (!onlyFields(body, {"command"}, problem)) return false;
        int32_t on = name == base + "-on" ? 1 : 0;
        CellMode QuelvoLibrary::*call = mode.call;
        command->run = [call, on](const ToolContext& ctx, int32_t*) { return (ctx.lib->*call)(ctx.handle, on); };
        return true;
    }
    long long bit, reg, value;
    if (name == "set-m") {
        if (!onlyFields(body, {"command", "bit", "value"}, problem) || !integerField(body, "bit", &bit, problem) ||
            !integerField(body, "value", &value, problem)) {
            return false;
        }
        *problem = checkSetBit(bit);
        if (problem->empty() && value != 0 && value != 1) *problem = "'value' of set-m must be 0 or 1";
        if (!problem->empty()) return false;
        command->label = "set-m M" + std::to_string(bit) + "=" + std::to_string(value);
        command->run = [bit, value](const ToolContext& ctx, int32_t*) {
            return ctx.lib->quelvoPlc_setM(ctx.handle, static_cast<int32_t>(bit), static_cast<int32_t>(value));
        };
        return true;
    }
    if (name == "get-d") {
        if (!onlyFields(body, {"command", "register"}, problem) || !integerField(body, "register", &reg, problem)) {
            return false;
        }
        *problem = checkRegister(type, reg);
        if (!problem->empty()) return false;
        command->label = "get-d D" + std::to_string(reg);
        command->readsValue = true;
        command->run = [reg](const ToolContext& ctx, int32_t* read) {
            return ctx.lib->quelvoPlc_getData(ctx.handle, static_cast<int32_t>(reg), read);
        };
        return true;
    }
    if (name == "set-d") {
        if (!onlyFields(body, {"command", "register", "value"}, problem) ||
            !integerField(body, "register", &reg, problem) || !integerField(body, "value", &value, problem)) {
            return false;
        }
        *problem = checkRegister(type, reg);
        if (problem->empty()) *problem = checkRegisterValue(value);
        if (!problem->empty()) return false;
        command->label = "set-d D" + std::to_string(reg) + "=" + std::to_string(value);
        command->run = [reg, value](const ToolContext& ctx, int32_t*) {
            return ctx.lib->quelvoPlc_setData(ctx.handle, static_cast<int32_t>(reg), static_cast<int32_t>(value));
        };
        return true;
    }
    *problem = "unknown command '" + name + "'";
    return false;
}

std::string configJson(const ToolContext& ctx, const ServeOptions& options) {
    std::string flags;
    for (int i = 0; i < kFlagCount; ++i) {
        std::string name = "status" + std::to_string(i);
        auto label = options.labels.find(name);
        flags += std::string(i ? "," : "") + "{\"name\":\"" + name +
                 "\",\"source\":" + jsonString(flagSource(ctx.type, i)) +
                 ",\"label\":" + jsonString(label == options.labels.end() ? name : label->second) + "}";
    }
    std::string commands;
    for (const NamedCommand& c : kNamedCommands) {
        commands += std::string(commands.empty() ? "" : ",") + "{\"name\":\"" + c.name +
                    "\",\"help\":" + jsonString(c.help) + "}";
    }
    for (const NamedMode& m : kNamedModes) {
        for (const char* value : {"on", "off"}) {
            commands += std::string(",{\"name\":\"") + m.name + "-" + value +
                        "\",\"help\":" + jsonString(std::string(m.help) + ": " + value) + "}";
        }
    }
    return std::string("{\"kind\":\"") + cellTypeName(ctx.type) + "\",\"address\":" + jsonString(ctx.address) +
           ",\"intervalMs\":" + std::to_string(options.intervalMs) +
           ",\"readOnly\":" + (options.readOnly ? "true" : "false") +
           ",\"hasRegisters\":" + (ctx.type == PLC_TYPE_SIEMENS ? "false" : "true") + ",\"flags\":[" + flags +
           "],\"commands\":[" + commands + "]}";
}

// The page's own origin as the browser names it: the scheme and the Host it asked for.
bool sameOrigin(const httplib::Request& req) {
    if (!req.has_header("Origin")) return true;
    return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
}

void handleCommand(const ToolContext& ctx, const ServeOptions& options, CellMonitor* monitor,
                   const httplib::Request& req, httplib::Response& res) {
    if (options.readOnly) return refuse(res, 403, "this page is read-only");
    if (!sameOrigin(req)) return refuse(res, 403, "commands come from the page's own origin only");
    if (!sameToken(req.get_header_value(kTokenHeader), options.token)) {
        return refuse(res, 403, std::string("a command needs the right token in ") + kTokenHeader);
    }
    PageCommand command;
    std::string problem;
    if (!parsePageCommand(req.body, ctx.type, &command, &problem)) return refuse(res, 400, problem);
    auto start = std::chrono::steady_clock::now();
    int32_t value = 0;
    PlcResult result = command.run(ctx, &value);
    double roundTripMs = elapsedMs(start);
    monitor->recordCommand(command.label, result, roundTripMs);
    std::string json = "{\"command\":" + jsonString(command.label) + ",\"result\":" + resultJson(result) +
                       ",\"roundTripMs\":" + std::to_string(roundTripMs);
    if (command.readsValue && result == PLC_OK) json += ",\"value\":" + std::to_string(value);
    replyJson(res, result == PLC_OK ? 200 : 502, json + "}");
}

void setPageHeaders(httplib::Response& res) {
    // The page moves a conveyor: it is never framed by another site, and its
    // URL (which carries the token) is never sent on.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                   "img-src 'self' data:; frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

}  // namespace

int serve(const ToolContext& ctx, const ServeOptions& options) {
    CellMonitor monitor;
    std::atomic<int> pages{0};
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_payload_max_length(kMaxBody);
    server.set_read_timeout(5, 0);

    server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        setPageHeaders(res);
        res.set_content(kServePage, "text/html; charset=utf-8");
    });
    server.Get("/api/config", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        replyJson(res, 200, configJson(ctx, options));
    });
    server.Get("/api/events", [&](const httplib::Request&, httplib::Response& res) {
        if (pages.fetch_add(1) >= kMaxPages) {
            pages.fetch_sub(1);
            return refuse(res, 503, "too many pages are open");
        }
        res.set_header("Cache-Control", "no-store");
        auto after = std::make_shared<uint64_t>(0);
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [&monitor, after, first](size_t, httplib::DataSink& sink) {
                std::string out;
                if (*first) {
                    *first = false;
                    out = "retry: 1000\n\n" + monitor.snapshot(after.get());
                } else if (!monitor.nextEvents(after.get(), kKeepAliveMs, &out)) {
                    sink.done();
                    return true;
                }
                if (out.empty()) out = ": keep-alive\n\n";
                return sink.write(out.data(), out.size());
            },
            [&pages](bool) { pages.fetch_sub(1); });
    });
    server.Post("/api/command", [&](const httplib::Request& req, httplib::Response& res) {
        handleCommand(ctx, options, &monitor, req, res);
    });
    // Nothing but the command changes anything; other methods are refused.
    server.Put(".*", [](const httplib::Request&, httplib::Response& res) { refuse(res, 405, "not allowed"); });
    server.Delete(".*", [](const httplib::Request&, httplib::Response& res) { refuse(res, 405, "not allowed"); });

    int port = options.port;
    bool bound =
        port == 0 ? (port = server.bind_to_any_port(options.host)) > 0 : server.bind_to_port(options.host, port);
    if (!bound) {
        fprintf(stderr, "quelvoctl: cannot listen on %s:%d\n", options.host.c_str(), options.port);
        return kExitPlcFailure;
    }
    std::string url = "http://" + options.host + ":" + std::to_string(port) + "/?token=" + options.token;
    fprintf(resultOut(), "%s\n", url.c_str());
    fflush(resultOut());
    if (!options.urlFile.empty()) std::ofstream(options.urlFile) << url << "\n";
    std::string where = "http://" + options.host + ":" + std::to_string(port) + "/";
    fprintf(stderr, "quelvoctl: serving the %s cell at %s on %s (%s); open the URL above; Ctrl-C stops\n",
            cellTypeName(ctx.type), ctx.address.c_str(), where.c_str(),
            options.readOnly ? "read-only" : "commands need the token in the URL");
    if (options.host.rfind("127.", 0) != 0) {
        fprintf(stderr, "quelvoctl: listening beyond this machine: anyone with the URL can move the cell\n");
    }

    signal(SIGINT, requestServeStop);
    signal(SIGTERM, requestServeStop);
    std::thread poller(pollStatus, std::cref(ctx), options.intervalMs, &monitor);
    std::atomic<bool> listenerEnded{false};
    std::thread listener([&] {
        server.listen_after_bind();
        listenerEnded = true;
    });
    while (!serveStopRequested && !listenerEnded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    monitor.stop();
    server.stop();
    listener.join();
    poller.join();
    return kExitOk;
}
