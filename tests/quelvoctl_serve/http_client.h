// The HTTP side of serve's tests: plain requests through Boost.Beast (an
// HTTP implementation other than the server's own use of it: the client
// half), and raw sockets for what no well-behaved client sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace serveclient {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    bool ok = false;  // an answer came, complete
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    double ms = 0;  // from connecting to the last byte
    std::string error;

    std::string header(const std::string& lowerName) const {
        auto at = headers.find(lowerName);
        return at == headers.end() ? std::string() : at->second;
    }
};

inline std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// A connection that sends what the test says, when it says.
class RawConnection {
public:
    RawConnection() = default;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    // False once the server has closed the connection (or reset it).
    bool send(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // What arrives within timeoutMs, appended to *received; false once the server has closed.
    bool receive(int timeoutMs, std::string* received) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return true;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        received->append(buffer, static_cast<size_t>(n));
        return true;
    }

    // Reads what arrives until the server closes, or until timeoutMs; true if it closed.
    bool waitForClose(int timeoutMs, std::string* received = nullptr) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p = {fd_, POLLIN, 0};
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                    .count());
            if (poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
            if (received) received->append(buffer, static_cast<size_t>(n));
        }
        return false;
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// One request on its own connection to 127.0.0.1:port, answered within
// timeoutMs or not at all. Host is 127.0.0.1:port unless the fields name one.
inline Answer fetch(int port, const std::string& method, const std::string& target, const Fields& fields = {},
                    const std::string& body = "", int timeoutMs = 10000) {
    namespace http = boost::beast::http;
    Answer answer;
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::milliseconds(timeoutMs);
    RawConnection connection;
    if (!connection.open(port)) {
        answer.error = "cannot connect";
        return answer;
    }
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& field : fields) req.set(field.first, field.second);
    if (!body.empty() || method == "POST") {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
    }
    req.keep_alive(false);
    std::ostringstream text;
    text << req;
    // A server may answer and close before it has read all of a refused body.
    connection.send(text.str());
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    parser.eager(true);
    std::string pending;
    boost::beast::error_code ec;
    while (!parser.is_done()) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        std::string more;
        if (left <= 0 || !connection.receive(left, &more)) {
            if (parser.is_header_done() && !parser.is_done() && !parser.chunked() && !parser.content_length()) {
                parser.put_eof(ec);  // a body that ends with the connection
                if (!ec) break;
            }
            answer.error = left <= 0 ? "timed out" : "the connection closed before the answer was complete";
            return answer;
        }
        pending += more;
        while (!pending.empty() && !parser.is_done()) {
            size_t used = parser.put(boost::asio::buffer(pending), ec);
            if (ec == http::error::need_more) break;
            if (ec) {
                answer.error = "bad answer: " + ec.message();
                return answer;
            }
            pending.erase(0, used);
            if (used == 0) break;
        }
    }
    answer.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    auto& res = parser.get();
    answer.ok = true;
    answer.status = static_cast<int>(res.result_int());
    for (const auto& field : res) answer.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    answer.body = res.body();
    return answer;
}

// A page's event stream: counts the status events it receives, on its own thread.
class EventStream {
public:
    explicit EventStream(int port, const std::string& extraHeaders = "") {
        if (!connection_.open(port) || !connection_.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                         std::to_string(port) + "\r\n" + extraHeaders + "\r\n")) {
            return;
        }
        reader_ = std::thread([this] { read(); });
    }
    ~EventStream() { close(); }

    void close() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    int statusEvents() const { return statusEvents_; }
    bool started() const { return started_; }
    bool ended() const { return ended_; }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    void read() {
        char buffer[4096];
        std::string tail;
        while (!stop_) {
            pollfd p = {connection_.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(connection_.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                ended_ = true;
                return;
            }
            started_ = true;
            std::string chunk = tail + std::string(buffer, static_cast<size_t>(n));
            for (size_t at = chunk.find("event: status"); at != std::string::npos;
                 at = chunk.find("event: status", at + 1)) {
                ++statusEvents_;
            }
            // An event name cut by the network is counted once, in the next piece.
            size_t keep = chunk.size() > 12 ? 12 : chunk.size();
            tail = chunk.substr(chunk.size() - keep);
            if (tail.find("event: status") != std::string::npos) tail.clear();
            std::lock_guard<std::mutex> lock(mutex_);
            if (text_.size() < 65536) text_ += std::string(buffer, static_cast<size_t>(n));
        }
    }

    RawConnection connection_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int> statusEvents_{0};
    std::mutex mutex_;
    std::string text_;
};

}  // namespace serveclient
