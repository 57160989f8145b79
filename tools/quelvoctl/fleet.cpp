// quelvoctl fleet: a subscriber of PREFIX/+/status and PREFIX/+/link that
// keeps the last of each cell and streams every change to the line's page.
#include "fleet.h"

#include <deque>
#include <map>
#include <mutex>

#include "clock_text.h"
#include "json_text.h"
#include "mqtt_client.h"
#include "page_server.h"

// Shows the state of many cells, as MQTT messages report it, on one web page. Messages arrive on
// the MQTT network thread in received(), which updates the cell, numbers the change and keeps it
// as ready-made event text; the page server takes a full snapshot or the events after a number it
// already has. mutex_ guards the cells, the events and the counter between the two sides. fleet()
// connects first, then serves, then leaves the broker before the page object ends.
extern const char kFleetPage[];

namespace {

// Events a slow page may still catch up on; one further behind starts again from all cells.
const size_t kKeptEvents = 4096;
// More cells than this under one prefix is not a line: the rest are left out.
const size_t kMaxCells = 5000;

class FleetPage : public PageSource {
public:
    // The handlers hold this, so the object must stay where it is while the client is connected.
    // No handler runs before connect(), by which time client_ is set.
    explicit FleetPage(const FleetOptions& options) : options_(options) {
        MqttClient::Events events;
        // Runs after every connection, not just the first: the client asks for a clean session, so
        // after a reconnection the broker no longer knows the subscriptions.
        events.connected = [this] {
            client_->subscribe(options_.prefix + "/+/status");
            client_->subscribe(options_.prefix + "/+/link");
        };
        events.message = [this](const MqttMessage& message) { received(message); };
        // Two pages of the line must not take each other's place on the broker.
        client_.reset(
            new MqttClient(options.broker, "quelvoctl-fleet-" + std::to_string(epochMs()), MqttWill(), events));
    }

    bool connect(std::string* problem) { return client_->connect(std::chrono::milliseconds(5000), problem); }
    // Must run before the object is destroyed. client_ is declared ahead of mutex_, cells_ and
    // events_, so those go first, and a message arriving then would use them.
    void leave() { client_->disconnect(); }

    const char* page() const override { return kFleetPage; }
    Json config() const override {
        return {{"prefix", options_.prefix}, {"broker", options_.broker.url}, {"readOnly", true}};
    }

    std::string snapshot(uint64_t* after) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return snapshotLocked(after);
    }

    std::string eventsAfter(uint64_t* after) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (*after == sequence_) return std::string();
        // Numbers in events_ have no gaps. With *after at 10 and a front of 11 nothing is missing
        // and events are sent; with a front of 12, event 11 has been dropped, so the page gets all
        // cells afresh.
        if (events_.empty() || *after + 1 < events_.front().first) return snapshotLocked(after);
        std::string text;
        for (auto& event : events_) {
            if (event.first > *after) text += event.second;
        }
        *after = sequence_;
        return text;
    }

    // Every command is refused with 403 whatever it holds, and nothing is published to the broker.
    bool command(const std::string&, const Sent&, Answer, int* status, Json* json) override {
        *status = 403;
        *json = refusal("the line's page is read-only: commands go to the cells by the broker or their own pages");
        return false;
    }

private:
    // status and link arrive in separate messages, so either stays JSON null until its first one.
    // seenMs is the time of the later of the two.
    struct Cell {
        Json status;
        Json link;
        long long seenMs = 0;
    };

    static Json cellJson(const std::string& name, const Cell& cell) {
        return {{"name", name}, {"status", cell.status}, {"link", cell.link}, {"seenMs", cell.seenMs}};
    }

    // The caller must hold mutex_. snapshot() and eventsAfter() both lock it first, and a
    // std::mutex cannot be locked twice by one thread.
    std::string snapshotLocked(uint64_t* after) {
        Json all = Json::array();
        for (auto& cell : cells_) all.push_back(cellJson(cell.first, cell.second));
        *after = sequence_;
        return "event: cells\ndata: " + jsonText(all) + "\n\n";
    }

    // PREFIX/NAME/status or PREFIX/NAME/link, with a JSON object.
    void received(const MqttMessage& message) {
        // For prefix quelvo and topic quelvo/press1/status, start is 7 and slash is 13, giving the
        // name press1 and the leaf status. Slashes inside the prefix do no harm, as the search
        // begins after it.
        size_t start = options_.prefix.size() + 1;
        size_t slash = message.topic.find('/', start);
        if (message.topic.compare(0, start, options_.prefix + "/") != 0 || slash == std::string::npos) return;
        std::string name = message.topic.substr(start, slash - start);
        std::string leaf = message.topic.substr(slash + 1);
        Json payload = Json::parse(message.payload, nullptr, false);
        // An empty payload, as sent when a retained message is cleared, does not parse and is
        // ignored, so the cell stays listed with its last state.
        if ((leaf != "status" && leaf != "link") || payload.is_discarded() || !payload.is_object()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // At the limit only new names are dropped; cells already known go on being updated.
            if (cells_.size() >= kMaxCells && cells_.find(name) == cells_.end()) return;
            Cell& cell = cells_[name];
            (leaf == "status" ? cell.status : cell.link) = payload;
            cell.seenMs = epochMs();
            ++sequence_;
            // The text is made once here and shared by all pages. It carries the whole cell, not
            // just the part that changed, so a page can replace its entry.
            events_.emplace_back(sequence_, "id: " + std::to_string(sequence_) +
                                                "\nevent: cell\ndata: " + jsonText(cellJson(name, cell)) + "\n\n");
            if (events_.size() > kKeptEvents) events_.pop_front();
        }
        // Called after the lock is released, since a listener that asks for the new events at once
        // needs mutex_ itself.
        if (published) published();
    }

    // A reference, not a copy: the options given to the constructor must outlive the page.
    const FleetOptions& options_;
    std::unique_ptr<MqttClient> client_;
    std::mutex mutex_;
    std::map<std::string, Cell> cells_;
    std::deque<std::pair<uint64_t, std::string>> events_;
    // Number of the newest event, 0 before the first. It only grows, and the last entry of events_
    // carries it.
    uint64_t sequence_ = 0;
};

}  // namespace

const char* const kFleetHelp =
    "  --broker URL          the plant's broker, as for bridge (with --user, --password-file,\n"
    "                        --cafile, --keepalive)\n"
    "  --topic-prefix P      the bridges' prefix (default quelvo)\n"
    "  --listen HOST:PORT    where to listen (default 127.0.0.1:8080), with serve's rules:\n"
    "                        off loopback every request needs the token of the URL\n"
    "  --token TOKEN, --allow-host NAME, --url-file FILE   as for serve\n"
    "  The page lists every cell seen on the broker: its name, its link, its sixteen\n"
    "  flags with their labels and the time of its last change, live. It is read-only.\n";

// Sorts the arguments three ways: broker options, the prefix, and page options that are collected
// for parseServeOptions(). *problem must be empty on entry, because a broker option's failure is
// recognised by its text.
bool parseFleetOptions(const std::vector<std::string>& args, FleetOptions* options, std::string* problem) {
    std::vector<std::string> page;
    for (size_t i = 0; i < args.size(); ++i) {
        if (takeBrokerOption(args, &i, &options->broker, problem)) {
            if (!problem->empty()) {
                *problem = "fleet: " + *problem;
                return false;
            }
            continue;
        }
        const std::string& arg = args[i];
        bool pageOption = arg == "--listen" || arg == "--token" || arg == "--allow-host" || arg == "--url-file";
        // An option that lacks its value fails this test and ends as a bad argument below.
        if ((arg == "--topic-prefix" || pageOption) && i + 1 < args.size()) {
            if (arg == "--topic-prefix") {
                options->prefix = args[++i];
            } else {
                page.push_back(arg);
                page.push_back(args[++i]);
            }
            continue;
        }
        *problem = "fleet: bad argument '" + arg + "'";
        return false;
    }
    if (!parseServeOptions(page, &options->page, problem)) {
        // Puts fleet over the first five characters, so it relies on the message starting with the
        // five-letter word serve.
        problem->replace(0, 5, "fleet");
        return false;
    }
    options->page.readOnly = true;
    if (!validTopicPrefix(options->prefix)) {
        *problem = "fleet: --topic-prefix needs levels of A-Z a-z 0-9 - _ . joined by '/'";
        return false;
    }
    if (!finishBrokerOptions(&options->broker, problem)) {
        *problem = "fleet: " + *problem;
        return false;
    }
    return true;
}

int fleet(const FleetOptions& options) {
    FleetPage page(options);
    std::string problem;
    // The broker has to answer before the page is served, so a wrong URL or password ends the
    // command at once.
    if (!page.connect(&problem)) {
        fprintf(stderr, "quelvoctl: fleet: %s\n", problem.c_str());
        return kExitPlcFailure;
    }
    int code = servePage(page, options.page, "the line under " + options.prefix + "/ of " + options.broker.url,
                         "the line", "fleet");
    page.leave();
    return code;
}
