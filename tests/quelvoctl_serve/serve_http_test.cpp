// quelvoctl serve over plain HTTP, no browser: the token, the origin, bad
// input and read-only refuse a command before it reaches the PLC, and any
// number of pages share one status read per interval.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nlohmann/json.hpp"
#include "serve_process.h"
#include "tools/plcsim/protocol_fx5u.h"
#include "tools/plcsim/simulator.h"

namespace {

const char kTokenHeader[] = "X-Quelvo-Token";

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.reset(new plcsim::Simulator(plcsim::makeFx5uProtocol()));
        ASSERT_TRUE(sim_->startTcp());
    }
    void TearDown() override {
        serve_.stop();
        sim_->stop();
    }
    // A long interval leaves the first status read as the PLC's only request.
    void startServe(std::vector<std::string> extra, const char* interval = "60000") {
        std::vector<std::string> args = {"--type",   "fx5u",        "--address",  sim_->address(), "serve",
                                         "--listen", "127.0.0.1:0", "--interval", interval};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(serve_.start(args));
        ASSERT_TRUE(sim_->waitForRequests(1, 5000));
    }
    httplib::Result post(const std::string& body, httplib::Headers headers) {
        httplib::Client client("127.0.0.1", serve_.port());
        return client.Post("/api/command", headers, body, "application/json");
    }
    httplib::Headers withToken() const { return {{kTokenHeader, serve_.token()}}; }

    std::unique_ptr<plcsim::Simulator> sim_;
    ServeProcess serve_;
};

TEST_F(Serve, ACommandWithTheTokenReachesThePlc) {
    startServe({});
    size_t before = sim_->requestCount();
    auto res = post(R"({"command":"open-door"})", withToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(nlohmann::json::parse(res->body)["result"]["name"], "PLC_OK");
    EXPECT_TRUE(sim_->memory().bit(15));
    // From the page itself, as a browser sends it.
    httplib::Headers fromPage = withToken();
    fromPage.insert({"Origin", serve_.origin()});
    res = post(R"({"command":"set-d","register":100,"value":4242})", fromPage);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(sim_->memory().reg(100), 4242);
    res = post(R"({"command":"get-d","register":100})", withToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body)["value"], 4242) << res->body;
    res = post(R"({"command":"test-mode-on"})", withToken());
    ASSERT_TRUE(res);
    EXPECT_TRUE(sim_->memory().bit(9));
    // Every mode has its on and its off, each writing its own bit with the value.
    struct Mode {
        const char* command;
        int bit;
        bool value;
    };
    for (const Mode& m : {Mode{"traffic-mode-on", 7, true}, Mode{"barcode-mode-on", 3, true},
                          Mode{"weigh-mode-on", 11, true}, Mode{"non-closed-mode-on", 117, true},
                          Mode{"non-closed-mode-off", 117, false}, Mode{"weigh-mode-off", 11, false}}) {
        res = post(std::string(R"({"command":")") + m.command + "\"}", withToken());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << m.command << ": " << res->body;
        EXPECT_EQ(sim_->memory().bit(m.bit), m.value) << m.command;
    }
    EXPECT_EQ(sim_->requestCount(), before + 10);
}

TEST_F(Serve, AWrongTokenOrAnotherOriginIsRefusedAndSendsNothing) {
    startServe({"--token", "a-token-of-our-own-0123"});
    EXPECT_EQ(serve_.token(), "a-token-of-our-own-0123");
    size_t before = sim_->requestCount();
    struct Case {
        const char* what;
        httplib::Headers headers;
    };
    const Case cases[] = {
        {"no token", {}},
        {"wrong token", {{kTokenHeader, "a-token-of-our-own-0124"}}},
        {"token prefix", {{kTokenHeader, "a-token-of-our-own-012"}}},
        {"another origin", {{kTokenHeader, serve_.token()}, {"Origin", "http://evil.example"}}},
        {"another port", {{kTokenHeader, serve_.token()}, {"Origin", "http://127.0.0.1:1"}}},
    };
    for (const Case& c : cases) {
        auto res = post(R"({"command":"open-door"})", c.headers);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, 403) << c.what;
        EXPECT_TRUE(nlohmann::json::parse(res->body)["error"].is_string()) << c.what;
    }
    // A GET never commands anything.
    httplib::Client client("127.0.0.1", serve_.port());
    auto get = client.Get("/api/command?command=open-door&token=" + serve_.token());
    ASSERT_TRUE(get);
    EXPECT_NE(get->status, 200);
    EXPECT_EQ(sim_->requestCount(), before);
    EXPECT_FALSE(sim_->memory().bit(15));
}

TEST_F(Serve, BadInputGetsA400WithAMessageAndSendsNothing) {
    startServe({});
    size_t before = sim_->requestCount();
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {"", "must be a JSON object"},
        {"{\"command\":", "must be a JSON object"},
        {"[\"open-door\"]", "must be a JSON object"},
        {R"({"command":7})", "'command' must be a text"},
        {R"({"command":"fly"})", "unknown command 'fly'"},
        {R"({"command":"open-door","bit":15})", "unexpected field 'bit'"},
        {R"({"command":"set-m","bit":256,"value":1})", "M bit 256 is out of range 0..255"},
        {R"({"command":"set-m","bit":15,"value":2})", "must be 0 or 1"},
        {R"({"command":"set-m","bit":"15","value":1})", "'bit' must be an integer"},
        {R"({"command":"set-m","bit":1.5,"value":1})", "'bit' must be an integer"},
        {R"({"command":"get-d","register":65536})", "D register 65536 is out of range"},
        {R"({"command":"get-d"})", "'register' must be an integer"},
        {R"({"command":"set-d","register":1,"value":65536})", "D value 65536 is out of range"},
        {R"({"command":"set-d","register":1,"value":-1})", "D value -1 is out of range"},
        {R"({"command":"set-d","register":99999999999999999999,"value":1})", "'register' must be an integer"},
    };
    for (const Case& c : cases) {
        auto res = post(c.body, withToken());
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, 400) << c.body;
        nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << res->body;
        EXPECT_NE(answer["error"].get<std::string>().find(c.message), std::string::npos)
            << c.body << " -> " << res->body;
    }
    // A body past the limit is refused by the server before any handler.
    auto big = post(std::string(8192, ' ') + R"({"command":"open-door"})", withToken());
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(sim_->requestCount(), before);
}

TEST_F(Serve, ReadOnlyRefusesEveryPost) {
    startServe({"--read-only"});
    size_t before = sim_->requestCount();
    for (const char* body : {R"({"command":"open-door"})", R"({"command":"get-d","register":1})", "junk"}) {
        auto res = post(body, withToken());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << body;
    }
    httplib::Client client("127.0.0.1", serve_.port());
    auto config = client.Get("/api/config");
    ASSERT_TRUE(config);
    EXPECT_EQ(nlohmann::json::parse(config->body)["readOnly"], true);
    EXPECT_EQ(sim_->requestCount(), before);
}

TEST_F(Serve, ThePageAndItsConfiguration) {
    startServe({"--labels", QUELVO_CELL_LABELS});
    httplib::Client client("127.0.0.1", serve_.port());
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    // The page never carries the token; it reads it from its own URL.
    EXPECT_EQ(page->body.find(serve_.token()), std::string::npos);
    auto config = client.Get("/api/config");
    ASSERT_TRUE(config);
    nlohmann::json c = nlohmann::json::parse(config->body);
    EXPECT_EQ(c["flags"][1]["label"], "door open");
    EXPECT_EQ(c["flags"][1]["source"], "M39");
    // 18 named operations and an on and an off for each of the 5 modes.
    EXPECT_EQ(c["commands"].size(), 28u);
    std::set<std::string> names;
    for (const auto& command : c["commands"]) names.insert(command["name"].get<std::string>());
    for (const char* mode : {"test-mode", "traffic-mode", "barcode-mode", "weigh-mode", "non-closed-mode"}) {
        EXPECT_EQ(names.count(mode + std::string("-on")), 1u) << mode;
        EXPECT_EQ(names.count(mode + std::string("-off")), 1u) << mode;
    }
    EXPECT_EQ(c["address"], sim_->address());
}

TEST_F(Serve, ManyPagesShareOneStatusReadPerInterval) {
    const int kIntervalMs = 200;
    const int kPages = 12;
    const int kWindowMs = 2000;
    startServe({}, "200");
    std::atomic<int> ready{0};
    std::vector<int> statusEvents(kPages, 0);
    std::vector<std::thread> pages;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWindowMs + 1000);
    for (int p = 0; p < kPages; ++p) {
        pages.emplace_back([&, p] {
            httplib::Client client("127.0.0.1", serve_.port());
            bool counted = false;
            client.Get("/api/events", [&](const char* data, size_t length) {
                if (!counted) {
                    counted = true;
                    ++ready;
                }
                std::string chunk(data, length);
                for (size_t at = chunk.find("event: status"); at != std::string::npos;
                     at = chunk.find("event: status", at + 1)) {
                    ++statusEvents[p];
                }
                return std::chrono::steady_clock::now() < until;
            });
        });
    }
    for (int i = 0; i < 100 && ready < kPages; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ready, kPages);
    size_t first = sim_->requestCount();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    size_t reads = sim_->requestCount() - first;
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (std::thread& t : pages) t.join();
    // One read per interval, whatever the number of pages: at most one more
    // than fit into the window, and not far fewer.
    EXPECT_LE(reads, static_cast<size_t>(elapsed / kIntervalMs) + 1) << reads << " reads in " << elapsed << " ms";
    EXPECT_GE(reads, static_cast<size_t>(kWindowMs / kIntervalMs / 2)) << reads;
    for (int p = 0; p < kPages; ++p) EXPECT_GE(statusEvents[p], kWindowMs / kIntervalMs / 2) << "page " << p;
    RecordProperty("statusReadsIn2s", static_cast<int>(reads));
}

TEST_F(Serve, SigtermClosesTheCellAndExitsWithZero) {
    startServe({}, "100");
    EXPECT_EQ(sim_->openConnectionCount(), 1u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serve_.stop(), 0);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 5000);
    for (int i = 0; i < 100 && sim_->openConnectionCount() > 0; ++i) peer::sleepMs(20);
    EXPECT_EQ(sim_->openConnectionCount(), 0u);
}

TEST_F(Serve, AFailingLinkIsReportedInTheStatusEvents) {
    startServe({}, "100");
    sim_->faults().closeOnRequest = true;
    httplib::Client client("127.0.0.1", serve_.port());
    std::string seen;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    client.Get("/api/events", [&](const char* data, size_t length) {
        seen.append(data, length);
        return seen.find("\"name\":\"PLC_DISCONNECTED\"") == std::string::npos &&
               std::chrono::steady_clock::now() < until;
    });
    size_t at = seen.find("\"name\":\"PLC_DISCONNECTED\"");
    ASSERT_NE(at, std::string::npos) << seen;
    size_t start = seen.rfind("data: ", at) + 6;
    nlohmann::json event = nlohmann::json::parse(seen.substr(start, seen.find('\n', start) - start));
    EXPECT_EQ(event["result"]["code"], 15);
    EXPECT_TRUE(event["status"].is_null());
    EXPECT_GE(event["counts"]["PLC_DISCONNECTED"], 1);
    EXPECT_GE(event["counts"]["PLC_OK"], 1);
}

// The labels file shipped for plcsim's cell model names each flag as plcsim does.
TEST(CellLabels, MatchPlcsimsCellModel) {
    std::ifstream in(QUELVO_CELL_LABELS);
    nlohmann::json labels = nlohmann::json::parse(in);
    std::string self = testproc::executablePath();
    std::string help;
    ASSERT_EQ(testproc::runCommand(testproc::quoteArgument(self.substr(0, self.rfind('/') + 1) + "plcsim") + " --help",
                                   &help),
              0);
    ASSERT_EQ(labels.size(), 16u);
    for (int i = 0; i < 16; ++i) {
        std::string flag = "status" + std::to_string(i);
        std::string label = labels[flag].get<std::string>();
        // "  status1                M39                1                    door open"
        size_t line = help.find("  " + flag + " ");
        for (; line != std::string::npos; line = help.find("  " + flag + " ", line + 1)) {
            std::string text = help.substr(line, help.find('\n', line) - line);
            if (text.size() >= label.size() && text.compare(text.size() - label.size(), label.size(), label) == 0)
                break;
        }
        EXPECT_NE(line, std::string::npos) << flag << " '" << label << "' is not plcsim's meaning";
    }
}

TEST(ServeArguments, BadOptionsExitWithTwoBeforeConnecting) {
    plcsim::Simulator sim(plcsim::makeFx5uProtocol());
    ASSERT_TRUE(sim.startTcp());
    const char* cases[] = {
        "serve --listen localhost:8080",
        "serve --listen 127.0.0.1",
        "serve --listen 127.0.0.256:80",
        "serve --listen 127.0.0.1:65536",
        "serve --interval 5",
        "serve --token short",
        "serve --token has/slash-0123456789",
        "serve --labels /nonexistent/labels.json",
        "serve --fast",
    };
    for (const char* c : cases) {
        ToolRun run = runQuelvoctl("--type fx5u --address " + sim.address() + " " + c);
        EXPECT_EQ(run.exitCode, 2) << c << ": " << run.output;
        EXPECT_NE(run.output.find("quelvoctl: serve: "), std::string::npos) << run.output;
    }
    EXPECT_EQ(sim.connectionCount(), 0u);
    sim.stop();
}

}  // namespace
