// serve's HTTP: one asynchronous io_context (Boost.Beast), so a slow or idle
// connection holds nothing but its own socket; its limits, its shedding, and
// the access policy on every request.
#include "page_server.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "access_policy.h"
#include "quelvo_library.h"
#include "serve_connections.h"
#include "stop_signals.h"
#include "url_file.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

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
    RequestFacts facts(const Request& req) const;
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
    boost::optional<StreamPool> pagePool_;  // the stream's place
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
        : source(source), options(options), acceptor_(io), keepAlive_(io) {
        source.published = [this] { onPublished(); };
        access_.names = servedNames(options.host, options.allowedHosts);
        access_.token = options.token;
        // The cookie lets a page read, never command: it carries a token of its
        // own, since a browser sends it to every port of this host.
        access_.readToken = randomToken();
        access_.readOnly = options.readOnly;
        access_.offLoopback = !isLoopback(options.host);
        access_.hasMetrics = source.hasMetrics();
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
        access_.cookieName = "quelvo-read-" + std::to_string(*port);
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

    const ServerFacts& access() const { return access_; }
    // What the page's Set-Cookie hands it: the key to read, never to command.
    std::string readCookie() const {
        return access_.cookieName + "=" + access_.readToken + "; Path=/; HttpOnly; SameSite=Strict";
    }

    std::list<std::weak_ptr<Session>>::iterator add(const std::shared_ptr<Session>& session) {
        return sessions_.insert(sessions_.end(), session);
    }
    void remove(std::list<std::weak_ptr<Session>>::iterator place) { sessions_.erase(place); }

    bool openPage(StreamPool pool) {
        int& open = pages_[static_cast<int>(pool)];
        if (open >= (pool == StreamPool::TOKEN ? kMaxPages : kMaxCookiePages)) return false;
        ++open;
        return true;
    }
    void closePage(StreamPool pool) { --pages_[static_cast<int>(pool)]; }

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
    ServerFacts access_;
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
    if (pagePool_) server_.closePage(*pagePool_);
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

RequestFacts Session::facts(const Request& req) const {
    RequestFacts facts;
    facts.method = std::string(req.method_string());
    facts.target = std::string(req.target());
    facts.hosts = static_cast<int>(req.count(http::field::host));
    facts.host = std::string(req[http::field::host]);
    facts.origins = static_cast<int>(req.count(http::field::origin));
    facts.origin = std::string(req[http::field::origin]);
    facts.localName = localName_;
    facts.tokenHeader = std::string(req[kTokenHeader]);
    facts.cookies = std::string(req[http::field::cookie]);
    facts.keepAlive = req.keep_alive();
    return facts;
}

void Session::handle(const Request& req) {
    AccessDecision decision = decideAccess(facts(req), server_.access());
    if (decision.authenticated) authenticated_ = true;
    bool keepAlive = decision.keepAlive;
    switch (decision.route) {
        case Route::REFUSED:
            return reply(decision.status, refusal(decision.message), keepAlive);
        case Route::COMMAND:
            return submitCommand(req.body(), keepAlive);
        case Route::PAGE: {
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
            if (decision.setCookie) page->set(http::field::set_cookie, server_.readCookie());
            page->body() = server_.source.page();
            return send(page, keepAlive);
        }
        case Route::CONFIG:
            return reply(200, server_.source.config(), keepAlive);
        case Route::METRICS: {
            auto figures = std::make_shared<Response>(http::status::ok, 11);
            figures->set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            figures->set(http::field::cache_control, "no-store");
            figures->body() = server_.source.metrics(server_.gauges());
            return send(figures, keepAlive);
        }
        case Route::EVENTS:
            if (!server_.openPage(decision.pool)) return reply(503, refusal("too many pages are open"), false);
            pagePool_ = decision.pool;
            streaming_ = true;
            streamHold_ = shared_from_this();
            return startStream();
    }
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

}  // namespace

Json refusal(const std::string& message) { return {{"error", message}}; }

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

    StopSignals signals(server.io, [&server] { server.stop(); });
    server.run();
    return kExitOk;
}
