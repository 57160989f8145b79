// quelvoctl serve: one page, live status by Server-Sent Events, commands by
// POST. One thread talks to the PLC: it reads the status once per interval and
// runs the commands waiting in a small queue, so the PLC sees the same traffic
// whatever the number of pages, and no page or stream ever waits on the PLC.
// HTTP runs on one asynchronous io_context (Boost.Beast), so a slow or idle
// connection holds nothing but its own socket.
#include "serve.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cell_kinds.h"
#include "cell_command_rows.h"
#include "json_text.h"
#include "page_command.h"
#include "page_server.h"
#include "plc_worker.h"
#include "serve_connections.h"
#include "serve_metrics.h"
#include "status_monitor.h"
#include "url_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

extern const char kServePage[];

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Page streams that holders of the token may open, and those that the page's
// read cookie alone opens: a cookie goes to every port of the host, so what
// it opens never takes a token holder's place.
const int kMaxPages = 32;
const int kMaxCookiePages = 8;
// Beyond this many connections a new one makes room (serve_connections.h).
const size_t kMaxConnections = 64;
// Descriptors kept free for serve's own work (the PLC's link, a log line):
// a process allowed few descriptors takes fewer connections.
const long kSpareDescriptors = 16;
const size_t kMaxBody = 4096;
const size_t kMaxHeaderBytes = 8192;
const size_t kMaxHeaderFields = 64;
// A request's header and body arrive within this, and an idle connection
// waits this long for its next request.
const auto kRequestDeadline = std::chrono::seconds(5);
// A reader that takes no bytes for this long is gone.
const auto kWriteDeadline = std::chrono::seconds(10);
const auto kKeepAlive = std::chrono::seconds(2);
// A command that waited this long is answered 503 unsent: with one exchange of
// at most 3000 ms still ahead, its answer would come too late to be of use.
const auto kCommandWaitLimit = std::chrono::milliseconds(4000);
// A command is answered within 8 s of its arrival, with its result or with why not.
const auto kCommandAnswerLimit = std::chrono::milliseconds(7500);
// While accepting fails (out of descriptors) the listener stays ready: retrying at once would spin.
const auto kFirstAcceptBackoff = std::chrono::milliseconds(50);
const auto kLongestAcceptBackoff = std::chrono::milliseconds(1000);
// Accepts waiting at once: a flood of connections queues behind the listener,
// and on Windows each accept is one overlapped operation.
const int kAcceptsAtOnce = 8;
// Connections pour in when this many are accepted within the window.
const int kFloodAccepts = 32;
const auto kFloodWindow = std::chrono::milliseconds(100);
// How long a stop waits for an exchange with the PLC to end.
const auto kStopWait = std::chrono::milliseconds(2000);
const char kTokenHeader[] = "X-Quelvo-Token";

bool sameToken(const std::string& given, const std::string& expected) {
    // Compared in full whatever differs, so the time taken says nothing.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    }
    return difference == 0;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

Json refusal(const std::string& message) { return {{"error", message}}; }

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

bool isLoopback(const std::string& host) { return host.rfind("127.", 0) == 0; }

// "name" and "port" of a Host header or of an Origin's authority; false when malformed.
bool splitAuthority(const std::string& text, std::string* name, std::string* port) {
    size_t end = 0;
    if (!text.empty() && text[0] == '[') {
        end = text.find(']');
        if (end == std::string::npos) return false;
        ++end;
    } else {
        end = text.find(':');
        if (end == std::string::npos) end = text.size();
    }
    *name = lowerCase(text.substr(0, end));
    *port = "80";
    if (end < text.size()) {
        if (text[end] != ':' || end + 1 == text.size() || text.size() - end > 6) return false;
        *port = text.substr(end + 1);
    }
    if (name->empty()) return false;
    for (char c : *port) {
        if (c < '0' || c > '9') return false;
    }
    for (char c : *name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '[' || c == ']' ||
                  c == ':';
        if (!ok) return false;
    }
    return true;
}

// "token" of a query string such as "a=1&token=T".
std::string queryValue(const std::string& target, const std::string& key) {
    size_t query = target.find('?');
    if (query == std::string::npos) return std::string();
    std::string rest = target.substr(query + 1);
    size_t at = 0;
    while (at <= rest.size()) {
        size_t end = rest.find('&', at);
        if (end == std::string::npos) end = rest.size();
        std::string pair = rest.substr(at, end - at);
        if (pair.compare(0, key.size() + 1, key + "=") == 0) return pair.substr(key.size() + 1);
        at = end + 1;
    }
    return std::string();
}

std::string cookieValue(const std::string& header, const std::string& name) {
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        size_t start = pair.find_first_not_of(' ');
        if (start != std::string::npos && pair.compare(start, name.size() + 1, name + "=") == 0) {
            return pair.substr(start + name.size() + 1);
        }
        at = end + 1;
    }
    return std::string();
}

class Server;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server& server, tcp::socket socket);
    ~Session();
    void start();
    void close();
    // Sends the stream's new events, if it is a stream and not writing already.
    void pump(bool keepAlive);
    bool streaming() const { return streaming_; }
    bool waitingForPlc() const { return waitingForPlc_; }
    // A closed session stays listed until its last handler has run.
    bool closed() const { return closed_; }
    ConnectionState connectionState() const;
    // A stop: a command still waiting gets its 503, then the connection closes.
    void answerStopping();
    std::list<std::weak_ptr<Session>>::iterator place;

private:
    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    void readRequest();
    void onRead(beast::error_code ec);
    void handle(const Request& req);
    void reply(int status, const Json& json, bool keepAlive);
    void send(std::shared_ptr<Response> response, bool keepAlive);
    void startStream();
    void watchForClose();
    void armDeadline(Clock::duration after);
    void submitCommand(const std::string& body, bool keepAlive);
    void answerCommand(uint64_t serial, int status, const Json& json, bool keepAlive);

    Server& server_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    beast::flat_buffer buffer_{kMaxHeaderBytes + kMaxBody};
    boost::optional<http::request_parser<http::string_body>> parser_;
    std::string localName_;
    bool closed_ = false;
    bool streaming_ = false;
    bool writing_ = false;
    bool waitingForPlc_ = false;
    bool answering_ = false;
    bool authenticated_ = false;
    // Since when it waits for a request, or writes its answer.
    Clock::time_point phaseSince_;
    int pagePool_ = -1;  // the stream's place: 0 a token holder's, 1 the read cookie's
    // The command it waits on: its number, whether the PLC has it, and the
    // time by which it is answered whatever the PLC does.
    uint64_t commandSerial_ = 0;
    std::shared_ptr<std::atomic<bool>> commandSent_;
    asio::steady_timer answerBy_;
    uint64_t after_ = 0;
    Clock::time_point lastWrite_;
    std::string streamOut_;
    // A stream waits for events with no read or write pending: it holds itself until it closes.
    std::shared_ptr<Session> streamHold_;
    char discard_[256];
};

class Server {
public:
    Server(PageSource& source, const ServeOptions& options)
        : source(source), options(options), acceptor_(io), keepAlive_(io), readToken_(randomToken()) {
        source.published = [this] { onPublished(); };
        allowedNames_ = {"127.0.0.1", "localhost", "[::1]", options.host};
        for (const std::string& name : options.allowedHosts) allowedNames_.insert(lowerCase(name));
    }

    bool listen(int* port) {
        beast::error_code ec;
        tcp::endpoint endpoint(asio::ip::make_address(options.host, ec), static_cast<unsigned short>(options.port));
        if (ec) return false;
        acceptor_.open(endpoint.protocol(), ec);
        // Windows would let a second server share the port; POSIX reuse only skips TIME_WAIT.
#ifndef _WIN32
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return false;
#ifndef _WIN32
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            long room = static_cast<long>(limit.rlim_cur) - acceptor_.native_handle() - 1 - kSpareDescriptors;
            connectionCap_ = static_cast<size_t>(std::max(1L, std::min(static_cast<long>(kMaxConnections), room)));
        }
#endif
        *port = acceptor_.local_endpoint().port();
        port_ = std::to_string(*port);
        return true;
    }

    void run() {
        source.start();
        for (int i = 0; i < kAcceptsAtOnce; ++i) {
            acceptRetry_.emplace_back(new asio::steady_timer(io));
            acceptBackoff_.push_back(Clock::duration::zero());
            accept(i);
        }
        tickKeepAlive();
        io.run();
        if (!source.stop()) {
            // A silent PLC holds the exchange for up to 3000 ms more: the system
            // closes the link as the process ends, and the stop keeps its bound.
            fprintf(stderr, "quelvoctl: stopped while the PLC was not answering\n");
            fflush(resultOut());
            fflush(stderr);
            std::_Exit(kExitOk);
        }
        // The answers the worker gave while stopping still go out, where they can.
        io.restart();
        io.poll();
    }

    // From any thread, a signal handler's thread included.
    void stop() {
        asio::post(io, [this] {
            stopping_ = true;
            beast::error_code ignored;
            acceptor_.close(ignored);
            keepAlive_.cancel();
            for (auto& timer : acceptRetry_) timer->cancel();
            for (auto& s : liveSessions()) {
                if (s->waitingForPlc()) {
                    s->answerStopping();
                } else {
                    s->close();
                }
            }
        });
    }

    bool allowedName(const std::string& name, const std::string& localName) const {
        return allowedNames_.count(name) > 0 || name == localName;
    }
    const std::string& port() const { return port_; }
    bool offLoopback() const { return !isLoopback(options.host); }
    // The cookie lets a page read, never command: it carries a token of its
    // own, since a browser sends it to every port of this host.
    std::string cookieName() const { return "quelvo-read-" + port_; }
    const std::string& readToken() const { return readToken_; }

    std::list<std::weak_ptr<Session>>::iterator add(const std::shared_ptr<Session>& session) {
        return sessions_.insert(sessions_.end(), session);
    }
    void remove(std::list<std::weak_ptr<Session>>::iterator place) { sessions_.erase(place); }

    // pool 0: a holder of the token; 1: the read cookie alone.
    bool openPage(int pool) {
        if (pages_[pool] >= (pool == 0 ? kMaxPages : kMaxCookiePages)) return false;
        ++pages_[pool];
        return true;
    }
    void closePage(int pool) { --pages_[pool]; }

private:
    // One of the accepts waiting at once; each backs off on its own.
    void accept(int which) {
        acceptor_.async_accept(asio::make_strand(io), [this, which](beast::error_code ec, tcp::socket socket) {
            if (stopping_) return;
            if (ec) return acceptFailed(which, ec);
            acceptBackoff_[which] = Clock::duration::zero();
            countAccept();
            // Full: the connection that can best spare its place makes room;
            // when none can, the newcomer goes. While connections pour in, so
            // does a newcomer that has said nothing: it waited behind the
            // listener, and a client that means to ask has asked by then.
            // Dropping it costs no session.
            if (openSessions() >= connectionCap_ && ((flooding() && saidNothing(socket)) || !shedOne())) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                auto session = std::make_shared<Session>(*this, std::move(socket));
                session->place = add(session);
                session->start();
            }
            accept(which);
        });
    }

    // A connection that went before it was accepted is its own loss; out of
    // descriptors, a waiting connection makes room and accepting waits a little.
    void acceptFailed(int which, const beast::error_code& ec) {
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) return accept(which);
        if (ec == asio::error::operation_aborted && stopping_) return;
        bool outOfDescriptors =
            ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
#ifndef _WIN32
        outOfDescriptors =
            outOfDescriptors || (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE);
#endif
        if (outOfDescriptors) shedOne();
        Clock::duration& backoff = acceptBackoff_[which];
        backoff = backoff == Clock::duration::zero() ? Clock::duration(kFirstAcceptBackoff)
                                                     : std::min<Clock::duration>(2 * backoff, kLongestAcceptBackoff);
        acceptRetry_[which]->expires_after(backoff);
        acceptRetry_[which]->async_wait([this, which](beast::error_code waited) {
            if (!waited && !stopping_) accept(which);
        });
    }

    bool saidNothing(tcp::socket& socket) {
        beast::error_code ec;
        return socket.available(ec) == 0 && !ec;
    }

    // Accepts counted in windows of kFloodWindow: the last whole one, and this one.
    void countAccept() {
        auto now = Clock::now();
        if (now - windowStart_ >= kFloodWindow) {
            lastWindowAccepts_ = now - windowStart_ < 2 * kFloodWindow ? windowAccepts_ : 0;
            windowAccepts_ = 0;
            windowStart_ = now;
        }
        ++windowAccepts_;
    }
    bool flooding() const { return std::max(lastWindowAccepts_, windowAccepts_) >= kFloodAccepts; }

    // Closes the connection that goes first (serve_connections.h); false when
    // every one is a page's stream or a command waiting on the PLC.
    bool shedOne() {
        std::shared_ptr<Session> first;
        ConnectionState firstState;
        for (auto& s : liveSessions()) {
            ConnectionState state = s->connectionState();
            if (s->closed() || shedRank(state) == kNeverShed) continue;
            if (!first || shedsBefore(state, firstState)) {
                first = s;
                firstState = state;
            }
        }
        if (!first) return false;
        first->close();
        return true;
    }

    void onPublished() {
        if (pumpPosted_.exchange(true)) return;
        asio::post(io, [this] {
            pumpPosted_ = false;
            pumpAll(false);
        });
    }

    void pumpAll(bool keepAlive) {
        for (auto& s : liveSessions()) {
            if (s->streaming()) s->pump(keepAlive);
        }
    }

    size_t openSessions() {
        size_t open = 0;
        for (auto& s : liveSessions()) open += s->closed() ? 0 : 1;
        return open;
    }

    // Held while they are used: a session that goes leaves the list.
    std::vector<std::shared_ptr<Session>> liveSessions() {
        std::vector<std::shared_ptr<Session>> live;
        for (auto& weak : sessions_) {
            if (auto s = weak.lock()) live.push_back(s);
        }
        return live;
    }

    void tickKeepAlive() {
        keepAlive_.expires_after(kKeepAlive);
        keepAlive_.async_wait([this](beast::error_code ec) {
            if (ec || stopping_) return;
            pumpAll(true);
            tickKeepAlive();
        });
    }

    // Before the io_context: the sessions its handlers still hold find these when they go.
    std::set<std::string> allowedNames_;
    std::string port_;
    std::list<std::weak_ptr<Session>> sessions_;
    int pages_[2] = {0, 0};
    bool stopping_ = false;
    std::vector<Clock::duration> acceptBackoff_;
    size_t connectionCap_ = kMaxConnections;
    Clock::time_point windowStart_;
    int windowAccepts_ = 0;
    int lastWindowAccepts_ = 0;
    std::atomic<bool> pumpPosted_{false};

public:
    ServeGauges gauges() const { return {pages_[0] + pages_[1], static_cast<long long>(sessions_.size())}; }

    PageSource& source;
    const ServeOptions& options;
    asio::io_context io;

private:
    tcp::acceptor acceptor_;
    std::vector<std::unique_ptr<asio::steady_timer>> acceptRetry_;
    asio::steady_timer keepAlive_;
    const std::string readToken_;
};

Session::Session(Server& server, tcp::socket socket)
    : server_(server),
      socket_(std::move(socket)),
      deadline_(server.io),
      phaseSince_(Clock::now()),
      answerBy_(server.io) {
    beast::error_code ec;
    auto local = socket_.local_endpoint(ec);
    if (!ec) {
        localName_ = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    }
}

Session::~Session() {
    if (pagePool_ >= 0) server_.closePage(pagePool_);
    server_.remove(place);
}

void Session::start() { readRequest(); }

ConnectionState Session::connectionState() const {
    ConnectionState state;
    state.streaming = streaming_;
    state.waitingForPlc = waitingForPlc_;
    state.answering = answering_;
    state.authenticated = authenticated_;
    state.since = phaseSince_;
    return state;
}

void Session::close() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    answerBy_.cancel();
    // Released once this call is done with it.
    auto release = std::move(streamHold_);
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void Session::armDeadline(Clock::duration after) {
    deadline_.expires_after(after);
    std::weak_ptr<Session> weak = shared_from_this();
    deadline_.async_wait([weak](beast::error_code ec) {
        auto self = weak.lock();
        if (!ec && self) self->close();
    });
}

void Session::readRequest() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBody);
    phaseSince_ = Clock::now();
    armDeadline(kRequestDeadline);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

void Session::onRead(beast::error_code ec) {
    if (closed_) return;
    deadline_.cancel();
    if (ec == http::error::body_limit) return reply(413, refusal("the body is larger than 4096 bytes"), false);
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return reply(431, refusal("the request's header is too large"), false);
    }
    if (ec) {
        // A malformed request gets a word; a connection that went or timed out, nothing.
        if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
            ec != asio::error::connection_reset && ec != asio::error::eof) {
            return reply(400, refusal("malformed request"), false);
        }
        return close();
    }
    phaseSince_ = Clock::now();
    Request req = parser_->release();
    size_t fields = static_cast<size_t>(std::distance(req.begin(), req.end()));
    if (fields > kMaxHeaderFields) return reply(431, refusal("the request has too many header fields"), false);
    handle(req);
}

void Session::reply(int status, const Json& json, bool keepAlive) {
    auto response = std::make_shared<Response>(static_cast<http::status>(status), 11);
    response->set(http::field::content_type, "application/json");
    response->set(http::field::cache_control, "no-store");
    response->body() = jsonText(json) + "\n";
    send(response, keepAlive);
}

void Session::send(std::shared_ptr<Response> response, bool keepAlive) {
    if (closed_) return;
    response->keep_alive(keepAlive);
    response->set("X-Content-Type-Options", "nosniff");
    response->prepare_payload();
    answering_ = true;
    phaseSince_ = Clock::now();
    armDeadline(kWriteDeadline);
    http::async_write(socket_, *response,
                      [self = shared_from_this(), response, keepAlive](beast::error_code ec, size_t) {
                          self->deadline_.cancel();
                          self->answering_ = false;
                          if (ec || !keepAlive) return self->close();
                          self->readRequest();
                      });
}

void Session::handle(const Request& req) {
    bool keepAlive = req.keep_alive();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    // A page of another site that a rebinding name points here names that
    // name as Host: only the names this server is reachable by are served.
    std::string hostName, hostPort;
    // Two of either and another server or proxy may read the other one.
    if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1) {
        return reply(400, refusal("a request names one Host and at most one Origin"), false);
    }
    if (!splitAuthority(std::string(req[http::field::host]), &hostName, &hostPort)) {
        return reply(400, refusal("a request needs a Host header"), false);
    }
    if (!server_.allowedName(hostName, localName_)) {
        return reply(403,
                     refusal("this server does not answer to the host '" + hostName +
                             "'; start serve with --allow-host " + hostName + " to allow it"),
                     false);
    }
    // A browser names the page that sent a request; only this server's own pages may.
    auto origin = req.find(http::field::origin);
    if (origin != req.end()) {
        std::string text(origin->value()), name, port;
        bool ours = text.rfind("http://", 0) == 0 && splitAuthority(text.substr(7), &name, &port) &&
                    server_.allowedName(name, localName_) && port == hostPort;
        if (!ours) return reply(403, refusal("requests come from the page's own origin only"), false);
    }
    std::string headerToken(req[kTokenHeader]);
    std::string queryToken = queryValue(target, "token");
    bool holdsToken = sameToken(headerToken, server_.options.token) || sameToken(queryToken, server_.options.token);
    bool holdsCookie =
        sameToken(cookieValue(std::string(req[http::field::cookie]), server_.cookieName()), server_.readToken());
    if (holdsToken || holdsCookie) authenticated_ = true;
    if (server_.offLoopback() && !holdsToken && !holdsCookie) {
        return reply(403, refusal("off this machine every request needs the token of the URL"), false);
    }
    if (req.method() == http::verb::post && path == "/api/command") {
        if (server_.options.readOnly) return reply(403, refusal("this page is read-only"), keepAlive);
        if (!sameToken(headerToken, server_.options.token)) {
            return reply(403, refusal(std::string("a command needs the right token in ") + kTokenHeader), keepAlive);
        }
        return submitCommand(req.body(), keepAlive);
    }
    if (req.method() != http::verb::get) return reply(405, refusal("not allowed"), keepAlive);
    if (path == "/") {
        auto page = std::make_shared<Response>(http::status::ok, 11);
        page->set(http::field::content_type, "text/html; charset=utf-8");
        // The page moves a conveyor: it is never framed by another site, and its
        // URL (which carries the token) is never sent on.
        page->set("Content-Security-Policy",
                  "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                  "img-src 'self' data:; frame-ancestors 'none'");
        page->set("X-Frame-Options", "DENY");
        page->set("Referrer-Policy", "no-referrer");
        page->set(http::field::cache_control, "no-store");
        // Off loopback the page's own requests carry the token as a cookie
        // that no other site can send.
        if (server_.offLoopback() && sameToken(queryToken, server_.options.token)) {
            page->set(http::field::set_cookie,
                      server_.cookieName() + "=" + server_.readToken() + "; Path=/; HttpOnly; SameSite=Strict");
        }
        page->body() = server_.source.page();
        return send(page, keepAlive);
    }
    if (path == "/api/config") return reply(200, server_.source.config(), keepAlive);
    if (path == "/metrics" && server_.source.hasMetrics()) {
        auto figures = std::make_shared<Response>(http::status::ok, 11);
        figures->set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        figures->set(http::field::cache_control, "no-store");
        figures->body() = server_.source.metrics(server_.gauges());
        return send(figures, keepAlive);
    }
    if (path == "/api/events") {
        // The page has the token; a stream without it would hold a place the operator's page needs.
        if (!holdsToken && !holdsCookie)
            return reply(403, refusal("a page's stream needs the token of the URL"), false);
        int pool = holdsToken ? 0 : 1;
        if (!server_.openPage(pool)) return reply(503, refusal("too many pages are open"), false);
        pagePool_ = pool;
        streaming_ = true;
        streamHold_ = shared_from_this();
        return startStream();
    }
    reply(404, refusal("no such page"), keepAlive);
}

// The source's answer, or the one for a command that the limit (or a stop)
// overtook: whichever comes first goes out, within 8 s of the request.
void Session::submitCommand(const std::string& body, bool keepAlive) {
    uint64_t serial = ++commandSerial_;
    // Whether the PLC has it, for an answer given before the PLC's.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    asio::io_context& io = server_.io;
    // Held by the source, not by a timer: the session lives until the PLC's answer, however late.
    auto hold = shared_from_this();
    waitingForPlc_ = true;
    commandSent_ = sent;
    int status = 0;
    Json answerNow;
    bool taken = server_.source.command(
        body, sent,
        [&io, hold, serial, keepAlive](PageSource::Reply answer) {
            asio::post(io, [hold, serial, answer, keepAlive] {
                // Answered already (by the time limit or a stop): this one is not counted again.
                if (!hold->waitingForPlc_ || serial != hold->commandSerial_) return;
                int status = 0;
                Json json = answer(&status);
                hold->answerCommand(serial, status, json, keepAlive);
            });
        },
        &status, &answerNow);
    if (!taken) {
        waitingForPlc_ = false;
        return reply(status, answerNow, keepAlive);
    }
    // The limit counts from the request's arrival, whatever waits before it in the queue.
    answerBy_.expires_at(phaseSince_ + kCommandAnswerLimit);
    std::weak_ptr<Session> weak = shared_from_this();
    answerBy_.async_wait([weak, serial, sent, keepAlive](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        int status = 0;
        Json json = self->server_.source.unanswered(*sent, false, &status);
        self->answerCommand(serial, status, json, keepAlive);
    });
}

// The first answer for the command it waits on goes out; a later one (the
// PLC's after the limit's) is dropped.
void Session::answerCommand(uint64_t serial, int status, const Json& json, bool keepAlive) {
    if (!waitingForPlc_ || serial != commandSerial_) return;
    waitingForPlc_ = false;
    answerBy_.cancel();
    reply(status, json, keepAlive);
}

void Session::answerStopping() {
    int status = 0;
    Json json = server_.source.unanswered(commandSent_ && *commandSent_, true, &status);
    answerCommand(commandSerial_, status, json, false);
}

void Session::startStream() {
    auto header = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    header->set(http::field::content_type, "text/event-stream");
    header->set(http::field::cache_control, "no-store");
    header->set("X-Content-Type-Options", "nosniff");
    header->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
    writing_ = true;
    armDeadline(kWriteDeadline);
    http::async_write_header(socket_, *serializer,
                             [self = shared_from_this(), header, serializer](beast::error_code ec, size_t) {
                                 self->writing_ = false;
                                 self->deadline_.cancel();
                                 if (ec) return self->close();
                                 self->streamOut_ = "retry: 1000\n\n" + self->server_.source.snapshot(&self->after_);
                                 self->pump(false);
                                 self->watchForClose();
                             });
}

// A page that goes frees its place at once, not at the next failed write.
void Session::watchForClose() {
    socket_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->watchForClose();
    });
}

void Session::pump(bool keepAlive) {
    if (closed_ || writing_) return;
    std::string more = server_.source.eventsAfter(&after_);
    streamOut_ += more;
    if (streamOut_.empty()) {
        if (!keepAlive || Clock::now() - lastWrite_ < kKeepAlive / 2) return;
        streamOut_ = ": keep-alive\n\n";
    }
    writing_ = true;
    armDeadline(kWriteDeadline);
    auto chunk = std::make_shared<std::string>();
    chunk->swap(streamOut_);
    asio::async_write(socket_, http::make_chunk(asio::buffer(*chunk)),
                      [self = shared_from_this(), chunk](beast::error_code ec, size_t) {
                          self->writing_ = false;
                          self->deadline_.cancel();
                          if (ec) return self->close();
                          self->lastWrite_ = Clock::now();
                          self->pump(false);
                      });
}

// The cell's page: its PLC worker, the monitor of its stream, its figures, and
// the broker when serve is given one.
class CellPage : public PageSource {
public:
    CellPage(ToolContext& ctx, const ServeOptions& options)
        : ctx_(ctx),
          options_(options),
          monitor_([this] {
              if (published) published();
          }),
          bridge(options.onBroker
                     ? new CellBridge(options.bridge.broker, cellBridgeOptions(options.bridge, options.bridge.cellName),
                                      *ctx.kind)
                     : nullptr),
          worker(ctx, workerOptions(options), workerEvents(&monitor_, &metrics_, bridge.get())) {}

    const char* page() const override { return kServePage; }
    Json config() const override { return configJson(ctx_, options_); }
    std::string snapshot(uint64_t* after) override { return monitor_.snapshot(after); }
    std::string eventsAfter(uint64_t* after) override { return monitor_.eventsAfter(after); }
    bool hasMetrics() const override { return true; }
    std::string metrics(const ServeGauges& gauges) override { return metrics_.text(gauges); }

    bool command(const std::string& body, const Sent& sent, Answer answer, int* status, Json* json) override {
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

    Json unanswered(bool sent, bool stopping, int* status) override {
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

    void start() override { worker.start(); }
    bool stop() override { return worker.stop(kStopWait); }

    static PlcWorkerOptions workerOptions(const ServeOptions& options) {
        PlcWorkerOptions out;
        out.intervalMs = options.intervalMs;
        out.reopen = options.reopen;
        out.reopenMaxMs = options.reopenMaxMs;
        out.commandWaitLimit = kCommandWaitLimit;
        return out;
    }
    // The page's monitor and figures hear from the worker, and so does the broker when there is one.
    static PlcWorkerEvents workerEvents(StatusMonitor* monitor, ServeMetrics* metrics, CellBridge* bridge) {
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

private:
    ToolContext& ctx_;
    const ServeOptions& options_;
    StatusMonitor monitor_;
    ServeMetrics metrics_;

public:
    std::unique_ptr<CellBridge> bridge;  // made before the worker whose events it hears
    PlcWorker worker;
};

#ifdef _WIN32
std::atomic<Server*> stoppingServer{nullptr};

BOOL WINAPI onConsoleEvent(DWORD type) {
    Server* server = stoppingServer.load();
    if (server) server->stop();
    // On a close, log-off or shutdown Windows ends the process once this
    // returns: it waits, and serve's own exit ends it first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(10000);
    return TRUE;
}
#endif

}  // namespace

// A source that takes commands says how one is answered late.
Json PageSource::unanswered(bool, bool, int* status) {
    *status = 503;
    return refusal("the command was not answered");
}

int servePage(PageSource& source, const ServeOptions& options, const std::string& what, const char* subject,
              const char* tool) {
    Server server(source, options);
    int port = 0;
    if (!server.listen(&port)) {
        fprintf(stderr, "quelvoctl: cannot listen on %s:%d\n", options.host.c_str(), options.port);
        return kExitPlcFailure;
    }
    std::string where = "http://" + options.host + ":" + std::to_string(port) + "/";
    std::string url = where + "?token=" + options.token;
    fprintf(resultOut(), "%s\n", url.c_str());
    fflush(resultOut());
    if (!options.urlFile.empty() && !writeUrlFile(options.urlFile, url + "\n")) {
        fprintf(stderr, "quelvoctl: %s: cannot write the URL file %s\n", tool, options.urlFile.c_str());
        return kExitPlcFailure;
    }
    fprintf(stderr, "quelvoctl: serving %s on %s (%s); open the URL above; Ctrl-C stops\n", what.c_str(), where.c_str(),
            options.readOnly ? "read-only" : "commands need the token in the URL");
    if (!isLoopback(options.host)) {
        std::string who =
            std::string(options.readOnly ? "anyone with the URL can watch " : "anyone with the URL can move ") +
            subject;
        fprintf(stderr, "quelvoctl: listening beyond this machine: every request needs the token; %s\n", who.c_str());
    }

#ifdef _WIN32
    stoppingServer = &server;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    asio::signal_set signals(server.io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code ec, int) {
        if (!ec) server.stop();
    });
#endif
    server.run();
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    stoppingServer = nullptr;
#endif
    return kExitOk;
}

int serve(ToolContext& ctx, const ServeOptions& options) {
    CellPage page(ctx, options);
    if (page.bridge) {
        std::string problem;
        if (!page.bridge->connect(&problem)) {
            fprintf(stderr, "quelvoctl: serve: %s\n", problem.c_str());
            return kExitPlcFailure;
        }
        page.bridge->attach(&page.worker);
    }
    std::string what = std::string("the ") + ctx.kind->name + " cell at " + ctx.address;
    int code = servePage(page, options, what, "the cell", "serve");
    if (page.bridge) page.bridge->stop();
    return code;
}
