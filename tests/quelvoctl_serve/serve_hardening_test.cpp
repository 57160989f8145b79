// quelvoctl serve under attack from its own machine: floods of connections
// that send nothing, streams without the token, the cookie, a process short
// of descriptors, a stop and a slow PLC with commands waiting, the URL file,
// and requests that name two hosts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nlohmann/json.hpp"
#include "serve_fixture.h"

namespace {

using namespace servetest;

// Connections from many clients at once, on one thread: CHURN connects, sends
// nothing, and connects again once closed (by serve, or by itself after a
// second); DRIP sends its header a line every 500 ms and never ends it.
class ConnectionFlood {
public:
    enum Mode { CHURN, DRIP };
    ConnectionFlood(int port, int count, Mode mode) : port_(port), count_(count), mode_(mode) {
        thread_ = std::thread([this] { run(); });
    }
    ~ConnectionFlood() {
        stop_ = true;
        thread_.join();
    }
    long connects() const { return connects_; }
    long closedByServe() const { return closedByServe_; }

private:
    struct Client {
        int fd = -1;
        std::chrono::steady_clock::time_point opened;
        bool headerStarted = false;
    };

    void open(Client& c) {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        c.opened = std::chrono::steady_clock::now();
        c.headerStarted = false;
        ++connects_;
    }
    void reopen(Client& c) {
        ::close(c.fd);
        open(c);
    }

    void run() {
        std::vector<Client> clients(count_);
        for (Client& c : clients) open(c);
        auto lastDrip = std::chrono::steady_clock::now();
        std::vector<pollfd> polled(clients.size());
        while (!stop_) {
            for (size_t i = 0; i < clients.size(); ++i) polled[i] = {clients[i].fd, POLLIN, 0};
            poll(polled.data(), polled.size(), 20);
            auto now = std::chrono::steady_clock::now();
            for (size_t i = 0; i < clients.size(); ++i) {
                Client& c = clients[i];
                if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buffer[512];
                    ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        ++closedByServe_;
                        reopen(c);
                        continue;
                    }
                }
                if (mode_ == CHURN && now - c.opened > std::chrono::milliseconds(1000)) reopen(c);
            }
            if (mode_ == DRIP && now - lastDrip > std::chrono::milliseconds(500)) {
                lastDrip = now;
                for (Client& c : clients) {
                    std::string line = c.headerStarted ? "X-Drip: a\r\n" : "GET / HTTP/1.1\r\n";
                    if (send(c.fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) c.headerStarted = true;
                }
            }
        }
        for (Client& c : clients) ::close(c.fd);
    }

    const int port_;
    const int count_;
    const Mode mode_;
    std::atomic<bool> stop_{false};
    std::atomic<long> connects_{0};
    std::atomic<long> closedByServe_{0};
    std::thread thread_;
};

// This process needs a descriptor for each client of a flood.
void allowDescriptors(rlim_t wanted) {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Under Wine every socket call of serve goes through Wine's server: on a
// machine of two or three cores it cannot carry a flood beside two serve
// processes at all (every GET timed out), which says nothing of serve's rules,
// the same code natively.
bool wineCannotCarryAFlood() {
    cpu_set_t cpus;
    return servedUnderWine() && sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 4;
}

bool waitForStart(serveclient::EventStream& stream) {
    for (int i = 0; i < 250 && !stream.started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return stream.started();
}

// A thousand connections that send nothing, or drip a header that never ends:
// the operator's page keeps its stream, and a GET is answered within 2 s.
TEST_F(Serve, FloodsOfSilentConnectionsNeverCloseThePageNorHoldUpAGet) {
    if (wineCannotCarryAFlood()) GTEST_SKIP() << "Wine's server on fewer than 4 cores cannot carry the flood";
    const int kClients = 1000;
    // Under Wine every socket call goes through Wine's server, and a loaded
    // machine accepts a fraction as fast: there the bound is what the
    // emulation allows (alone it answers within 1 s too).
    const double kGetLimitMs = servedUnderWine() ? 5000 : 2000;
    allowDescriptors(kClients + 256);
    startServe({}, "200");
    struct Case {
        const char* what;
        ConnectionFlood::Mode mode;
    };
    for (const Case& c : {Case{"1000 clients connecting and sending nothing", ConnectionFlood::CHURN},
                          Case{"1000 clients dripping a header that never ends", ConnectionFlood::DRIP}}) {
        serveclient::EventStream page(serve_.port(), tokenLine());
        ASSERT_TRUE(waitForStart(page)) << c.what;
        int eventsBefore = page.statusEvents();
        double slowest = 0;
        int answered = 0;
        long connects = 0, closed = 0;
        {
            ConnectionFlood flood(serve_.port(), kClients, c.mode);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // A GET of a stranger and of the page, in turns, over 5 s.
            for (int i = 0; i < 10; ++i) {
                Answer res = fetch(serve_.port(), "GET", "/api/config", i % 2 ? withToken() : Fields{}, "", 8000);
                EXPECT_TRUE(res.ok) << c.what << ": " << res.error;
                if (res.ok) {
                    EXPECT_EQ(res.status, 200) << c.what;
                    EXPECT_LT(res.ms, kGetLimitMs) << c.what;
                    slowest = std::max(slowest, res.ms);
                    ++answered;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            connects = flood.connects();
            closed = flood.closedByServe();
        }
        EXPECT_FALSE(page.ended()) << c.what << ": the page's stream was closed";
        int events = page.statusEvents() - eventsBefore;
        EXPECT_GE(events, 10) << c.what << ": the page's stream stopped";
        printf(
            "     %s: %ld connects, %ld closed by serve; %d of 10 GETs answered, the slowest in %.0f ms; the "
            "page's stream %s, %d status events meanwhile\n",
            c.what, connects, closed, answered, slowest, page.ended() ? "closed" : "open", events);
    }
}

// A stream needs the token or the page's read cookie, and the cookie's
// streams have places of their own: neither strangers nor whoever got the
// cookie can take the operator's.
TEST_F(Serve, StreamsNeedTheTokenAndTheCookieNeverTakesTheTokensPlaces) {
    startServe({}, "1000", "0.0.0.0:0");
    std::string setCookie = get("/?token=" + serve_.token()).header("set-cookie");
    std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';')) + "\r\n";
    // Token-less streams are refused, and hold nothing.
    std::vector<std::unique_ptr<serveclient::RawConnection>> strangers;
    for (int i = 0; i < 40; ++i) {
        strangers.emplace_back(new serveclient::RawConnection);
        ASSERT_TRUE(strangers.back()->open(serve_.port()));
        ASSERT_TRUE(strangers.back()->send("GET /api/events HTTP/1.1\r\nHost: " + host("127.0.0.1") + "\r\n\r\n"));
    }
    int refused = 0;
    for (auto& s : strangers) {
        std::string seen;
        if (s->waitForClose(5000, &seen) && seen.find(" 403 ") != std::string::npos) ++refused;
    }
    EXPECT_EQ(refused, 40);
    // The cookie's places, then one more of them refused.
    std::vector<std::unique_ptr<serveclient::EventStream>> cookieStreams;
    for (int i = 0; i < 8; ++i) cookieStreams.emplace_back(new serveclient::EventStream(serve_.port(), cookie));
    for (auto& s : cookieStreams) EXPECT_TRUE(waitForStart(*s)) << "a stream with the cookie";
    std::string seen;
    serveclient::RawConnection extra;
    ASSERT_TRUE(extra.open(serve_.port()));
    ASSERT_TRUE(extra.send("GET /api/events HTTP/1.1\r\nHost: " + host("127.0.0.1") + "\r\n" + cookie + "\r\n"));
    EXPECT_TRUE(extra.waitForClose(5000, &seen));
    EXPECT_NE(seen.find(" 503 "), std::string::npos) << seen;
    // The token holder's page still gets its stream, and its history.
    serveclient::EventStream page(serve_.port(), tokenLine());
    ASSERT_TRUE(waitForStart(page));
    for (int i = 0; i < 100 && page.received().find("event: history") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(page.received().find("event: history"), std::string::npos);
}

// Out of descriptors, accepting waits and a waiting connection makes room:
// serve neither spins nor leaves a GET unanswered.
TEST_F(Serve, AcceptingOutOfDescriptorsBacksOffAndStillAnswers) {
    if (wineCannotCarryAFlood())
        GTEST_SKIP() << "Wine's server on fewer than 4 cores cannot carry the idle connections";
    serve_.limitDescriptors(64);
    startServe({}, "200");
    std::vector<std::unique_ptr<serveclient::RawConnection>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.emplace_back(new serveclient::RawConnection);
        ASSERT_TRUE(idle.back()->open(serve_.port()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpuBefore = serve_.cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    double slowest = 0;
    for (int i = 0; i < 4; ++i) {
        Answer res = fetch(serve_.port(), "GET", "/api/config", {}, "", 5000);
        EXPECT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.status, 200);
        EXPECT_LT(res.ms, 2000);
        slowest = std::max(slowest, res.ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    double share = (serve_.cpuSeconds() - cpuBefore) / (msSince(start) / 1000);
    printf("     at 64 descriptors with 100 idle connections: serve used %.0f%% of a core; the slowest GET %.0f ms\n",
           share * 100, slowest);
    EXPECT_LT(share, 0.3) << "serve spins while it cannot accept";
}

// A PLC that does not answer: every command is answered within 8 s of its
// arrival, and a stop answers each command still waiting before it closes.
TEST_F(Serve, EveryCommandIsAnsweredInTimeAndAStopAnswersThoseWaiting) {
    startServe({}, "200");
    sim_->faults().silent = true;
    // A command every 200 ms for 12 s: the queue full, the reads late.
    const int kPosts = 60;
    std::vector<Answer> answers(kPosts);
    std::vector<std::thread> posts;
    for (int i = 0; i < kPosts; ++i) {
        posts.emplace_back([&, i] {
            answers[i] = fetch(serve_.port(), "POST", "/api/command", withToken(), R"({"command":"open-door"})", 20000);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (std::thread& t : posts) t.join();
    double slowest = 0;
    int late = 0;
    for (const Answer& a : answers) {
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_TRUE(a.status == 502 || a.status == 503 || a.status == 504) << a.status << " " << a.body;
        slowest = std::max(slowest, a.ms);
        if (a.ms >= 8000) ++late;
    }
    EXPECT_EQ(late, 0) << "commands answered 8 s or more after they were sent";
    printf("     %d commands to a silent PLC: %d answered after 8 s or more, the slowest in %.0f ms\n", kPosts, late,
           slowest);
    // Six commands waiting on the silent PLC, then a stop.
    const int kWaiting = 6;
    std::vector<Answer> waiting(kWaiting);
    posts.clear();
    for (int i = 0; i < kWaiting; ++i) {
        posts.emplace_back([&, i] {
            waiting[i] = fetch(serve_.port(), "POST", "/api/command", withToken(), R"({"command":"open-door"})", 20000);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double tookMs = 0;
    EXPECT_EQ(serve_.stop(&tookMs), 0);
    for (std::thread& t : posts) t.join();
    int answered = 0;
    for (const Answer& a : waiting) {
        EXPECT_TRUE(a.ok) << "a command waiting at the stop got no answer: " << a.error;
        if (a.ok) {
            ++answered;
            EXPECT_EQ(a.status, 503) << a.body;
        }
    }
    printf("     a stop with %d commands waiting: %d answered, in %.0f ms\n", kWaiting, answered, tookMs);
    EXPECT_LT(tookMs, 3000);
}

// The URL file is made new and renamed into place: a link left there is
// replaced, and the file it points to keeps what it had.
TEST_F(Serve, TheUrlFileReplacesALinkAndNeverWritesThroughIt) {
    std::string victim = testing::TempDir() + "serve_url_victim_" + std::to_string(getpid());
    std::ofstream(victim) << "precious\n";
    chmod(victim.c_str(), 0644);
    serve_.linkUrlFileTo(victim);
    startServe({});
    std::ifstream in(victim);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "precious\n");
    struct stat info;
    ASSERT_EQ(lstat(serve_.urlFile().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << std::oct << info.st_mode;
    EXPECT_EQ(info.st_mode & 007, 0u) << std::oct << info.st_mode;
    ASSERT_EQ(stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << std::oct << info.st_mode;
    std::remove(victim.c_str());
}

// Two Host or two Origin headers: one server may read the first and another
// the second; serve reads neither.
TEST_F(Serve, TwoHostsOrTwoOriginsAreRefused) {
    startServe({});
    size_t before = sim_->requestCount();
    std::string ours = host("127.0.0.1");
    std::string origin = "Origin: http://" + ours + "\r\n";
    struct Case {
        const char* what;
        std::string headers;
    };
    const Case cases[] = {
        {"two hosts", "Host: " + ours + "\r\nHost: evil.example\r\n"},
        {"two hosts, ours second", "Host: evil.example\r\nHost: " + ours + "\r\n"},
        {"two origins", "Host: " + ours + "\r\n" + origin + "Origin: http://evil.example\r\n"},
    };
    std::string body = R"({"command":"open-door"})";
    for (const Case& c : cases) {
        for (const char* method : {"GET /api/config", "POST /api/command"}) {
            serveclient::RawConnection connection;
            ASSERT_TRUE(connection.open(serve_.port()));
            std::string request = std::string(method) + " HTTP/1.1\r\n" + c.headers + tokenLine() +
                                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body;
            ASSERT_TRUE(connection.send(request));
            std::string seen;
            EXPECT_TRUE(connection.waitForClose(5000, &seen)) << c.what;
            EXPECT_NE(seen.find(" 400 "), std::string::npos) << c.what << " " << method << ": " << seen;
            EXPECT_EQ(seen.find(sim_->address()), std::string::npos) << c.what;
        }
    }
    EXPECT_EQ(sim_->requestCount(), before);
}

// --token-file keeps the token out of the process list.
TEST_F(Serve, ATokenFileKeepsTheTokenOutOfTheProcessList) {
    std::string path = testing::TempDir() + "serve_token_" + std::to_string(getpid());
    const std::string token = "a-token-from-a-file-0123456789";
    std::ofstream(path) << token << "\r\n";
    startServe({"--token-file", servedPath(path)});
    EXPECT_EQ(serve_.token(), token);
    std::ifstream in("/proc/" + std::to_string(serve_.pid()) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(cmdline.find("--token-file"), std::string::npos);
    EXPECT_EQ(cmdline.find(token), std::string::npos);
    EXPECT_EQ(post(R"({"command":"open-door"})", withToken()).status, 200);
    std::remove(path.c_str());
}

}  // namespace
