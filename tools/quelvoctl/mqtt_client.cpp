// MqttClient over libmosquitto: MQTT 5, every client of the process on one
// network thread of its own (MqttHub), which also opens a lost connection again.
#include "mqtt_client.h"

#include <errno.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace {

// The wait between two attempts to reach a lost broker: a restarted broker
// has every bridge back within a few seconds.
const auto kReconnectWait = std::chrono::milliseconds(1000);
// The longest the network thread sleeps: keepalives and reconnections are due on time.
const int kLongestPollMs = 250;
#ifdef _WIN32
// Windows has no pipe to poll beside sockets: a publish from another thread
// waits at most this long for the network thread.
const int kWindowsPollMs = 5;
#endif
// At least once: a message may arrive twice, so receivers must bear a repeat. Publishes,
// subscriptions and the will all use it.
const int kQos = 1;
// How long a goodbye waits for what is still queued to go out.
const auto kFlushWait = std::chrono::milliseconds(500);

struct LibraryUse {
    LibraryUse() { mosquitto_lib_init(); }
    ~LibraryUse() { mosquitto_lib_cleanup(); }
};

// The local static starts the library once, whichever thread comes first. A client's constructor
// calls this before connect() first creates the hub, so at exit the hub goes first and its thread
// has ended before the library is cleaned up.
void useLibrary() { static LibraryUse use; }

// One network thread for every client of the process, waiting with poll()
// (WSAPoll on Windows) rather than libmosquitto's own thread a client, whose
// select() cannot watch a descriptor numbered 1024 or more: a line of
// hundreds of cells needs thousands. It reads, writes, keeps each
// connection's keepalive and opens a lost one again after kReconnectWait.
class MqttHub {
public:
    static MqttHub& instance() {
        static MqttHub hub;
        return hub;
    }

    // Expects a client that has already begun to connect. The first one starts the thread, which
    // then serves all clients until exit. The wake puts the new socket into the poll set now
    // instead of after the current sleep.
    void add(struct mosquitto* mosq) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({mosq, false, Clock::now()});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake();
    }

    // Once this returns, the thread no longer touches mosq.
    void remove(struct mosquitto* mosq) {
        // The thread gives up mutex_ only while it polls, so holding it means that no libmosquitto
        // call of the thread is under way. For the same reason this must not be called from a
        // callback, which runs with the mutex held and would wait for itself.
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.mosq == mosq; }),
                       entries_.end());
    }

    // From any thread, after something was queued for the network.
    void wake() {
#ifndef _WIN32
        // Takes no lock, so callbacks may publish and subscribe while the hub's thread holds
        // mutex_.
        char byte = 1;
        if (write(wakeWrite_, &byte, 1) < 0) {
            // Full: the thread is woken already.
        }
#endif
    }

private:
    using Clock = std::chrono::steady_clock;
    // lost tells that a missing socket has been noticed and retryAt set for it; until then retryAt
    // says nothing about the next attempt.
    struct Entry {
        struct mosquitto* mosq;
        bool lost;
        Clock::time_point retryAt;
    };
#ifdef _WIN32
    typedef WSAPOLLFD PollFd;
#else
    typedef struct pollfd PollFd;
#endif

    MqttHub() {
#ifndef _WIN32
        int ends[2] = {-1, -1};
        if (pipe(ends) == 0) {
            for (int fd : ends) {
                // Both ends must not block: the writer so that wake() returns even with a full
                // pipe, the reader so that the draining loop in run() ends when the pipe is empty.
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        // If the pipe could not be made both stay -1. poll() skips a negative descriptor and the
        // write fails quietly, so queued work waits for the poll's time-out, at most 250 ms.
        wakeRead_ = ends[0];
        wakeWrite_ = ends[1];
#endif
    }

    ~MqttHub() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake();
        // Joined after the lock is released, because the thread needs mutex_ to see stopping_ and
        // leave its loop.
        if (thread_.joinable()) thread_.join();
    }

    bool present(struct mosquitto* mosq) const {
        for (const Entry& e : entries_) {
            if (e.mosq == mosq) return true;
        }
        return false;
    }

    int pollFor(std::vector<PollFd>& fds, int timeoutMs) {
#ifdef _WIN32
        // WSAPoll() fails on an empty list, which would make the loop spin. Elsewhere the list
        // holds at least the wake pipe.
        if (fds.empty()) {
            Sleep(static_cast<DWORD>(timeoutMs));
            return 0;
        }
        return WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
#else
        return poll(fds.data(), fds.size(), timeoutMs);
#endif
    }

    // Each round lists the sockets, polls them, serves those that are ready and then looks after
    // lost connections. mutex_ is held for all but the poll, callbacks included, so a slow message
    // handler delays every client's traffic and keepalive.
    void run() {
        std::vector<PollFd> fds;
        std::vector<struct mosquitto*> polled;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            fds.clear();
            polled.clear();
#ifndef _WIN32
            fds.push_back(PollFd{wakeRead_, POLLIN, 0});
            polled.push_back(nullptr);
#endif
            int timeoutMs = kLongestPollMs;
            auto now = Clock::now();
            for (Entry& e : entries_) {
                int sock = mosquitto_socket(e.mosq);
                if (sock < 0) {
                    // Shortens the sleep to the next attempt: with 40 ms left the poll lasts at
                    // most 40 ms, and an overdue attempt gives a negative number, raised to 0.
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e.retryAt - now).count();
                    timeoutMs = std::max(0, std::min<int>(timeoutMs, static_cast<int>(left)));
                    continue;
                }
                PollFd fd;
                memset(&fd, 0, sizeof fd);
                fd.fd = static_cast<decltype(fd.fd)>(sock);
                // Writability is asked for only when something is queued. An idle socket is nearly
                // always writable, and poll() would return at once every time.
                fd.events = static_cast<short>(POLLIN | (mosquitto_want_write(e.mosq) ? POLLOUT : 0));
                fds.push_back(fd);
                polled.push_back(e.mosq);
            }
#ifdef _WIN32
            timeoutMs = std::min(timeoutMs, kWindowsPollMs);
#endif
            // Released for the wait so that add() and remove() can proceed. entries_ may change
            // meanwhile, which is why the loop below goes by fds and polled, two lists with
            // matching positions.
            lock.unlock();
            pollFor(fds, timeoutMs);
            lock.lock();
            for (size_t i = 0; i < fds.size(); ++i) {
                struct mosquitto* mosq = polled[i];
                if (!mosq) {
#ifndef _WIN32
                    char drain[256];
                    // Empties the pipe, so that many wakes cost one round and an old byte does not
                    // end the next poll early.
                    while (read(wakeRead_, drain, sizeof drain) > 0) {
                    }
#endif
                    continue;
                }
                // A client that left while the thread waited is not touched again.
                if (!present(mosq)) continue;
                short revents = fds[i].revents;
                // Hang-ups and errors go to the read as well, since that is where the library
                // finds the connection broken and closes the socket.
                if (revents & (POLLIN | POLLHUP | POLLERR)) mosquitto_loop_read(mosq, 1);
                // The read may just have closed the socket, so it is asked for again before each
                // further step.
                if ((revents & POLLOUT) && mosquitto_socket(mosq) >= 0) mosquitto_loop_write(mosq, 1);
                // Runs every round whether or not the socket was ready; it sends the keepalive
                // pings and notices a broker that has stopped answering.
                if (mosquitto_socket(mosq) >= 0) mosquitto_loop_misc(mosq);
            }
            now = Clock::now();
            // A missing socket is first marked, with an attempt due 1000 ms later. Once that time
            // is reached the attempt is made, and a failure moves the next one 1000 ms on. A
            // socket that is there clears the mark.
            for (Entry& e : entries_) {
                if (mosquitto_socket(e.mosq) >= 0) {
                    e.lost = false;
                } else if (!e.lost) {
                    e.lost = true;
                    e.retryAt = now + kReconnectWait;
                } else if (now >= e.retryAt) {
                    // A refused attempt ends at once; all clients share the one broker.
                    if (mosquitto_reconnect(e.mosq) != MOSQ_ERR_SUCCESS) e.retryAt = Clock::now() + kReconnectWait;
                }
            }
        }
    }

    // Guards entries_, stopping_ and the thread's use of the clients. It is taken before a
    // client's own mutex_, so no client may hold its own while it calls add() or remove().
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::thread thread_;
    bool stopping_ = false;
#ifndef _WIN32
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
#endif
};

std::string connectProblem(int reason) {
    // MQTT 5's reason codes; 3.1.1's CONNACK codes are below 6.
    return reason < 6 ? mosquitto_connack_string(reason) : mosquitto_reason_string(reason);
}

}  // namespace

const char* const kBrokerOptionsHelp =
    "  --broker URL          mqtt://HOST:PORT, or mqtts://HOST:PORT for TLS\n"
    "  --user NAME           the broker's user name\n"
    "  --password-file FILE  the user's password: the file's first line (never on the command line)\n"
    "  --cafile FILE         the certificate authority that signed the broker's certificate (mqtts)\n"
    "  --keepalive S         seconds between two signs of life to the broker, 5..600 (default 10);\n"
    "                        the broker tells a silent bridge's cells offline after 1.5 times that\n";

bool parseBrokerUrl(const std::string& url, BrokerAddress* address, std::string* problem) {
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
        address->tls = false;
        address->port = 1883;
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        address->tls = true;
        address->port = 8883;
    } else {
        *problem = "--broker takes mqtt://HOST:PORT or mqtts://HOST:PORT, not '" + url + "'";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    size_t colon = rest.rfind(':');
    std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
    // These characters would mean a path, a user name, a query or a fragment, none of which is
    // supported; they are refused instead of ending up in the host name.
    if (host.empty() || host.find_first_of("/@?# ") != std::string::npos) {
        *problem = "--broker '" + url + "' names no host";
        return false;
    }
    if (colon != std::string::npos) {
        std::string port = rest.substr(colon + 1);
        // Five digits at most keep std::stoi() from overflowing. Anything that is not a plain
        // number becomes 0 and fails the range test.
        bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
        int number = digits ? std::stoi(port) : 0;
        if (number < 1 || number > 65535) {
            *problem = "--broker '" + url + "' has no port 1..65535";
            return false;
        }
        address->port = number;
    }
    address->host = host;
    return true;
}

bool readPasswordFile(const std::string& path, std::string* password, std::string* problem) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        *problem = "cannot read the password file " + path;
        return false;
    }
    // The file is read as binary, so a line ended the Windows way still has its carriage return,
    // which would become part of the password. Other blanks are kept.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        *problem = "the password file " + path + " has an empty first line";
        return false;
    }
    *password = line;
    return true;
}

// Asks by trying: a throwaway client is given a certificate path, and any answer but not supported
// counts as TLS. It can run before any client exists, so it starts the library itself. False also
// when the probe cannot be made.
bool mqttHasTls() {
    useLibrary();
    struct mosquitto* probe = mosquitto_new(nullptr, true, nullptr);
    if (!probe) return false;
    // Without TLS the library answers MOSQ_ERR_NOT_SUPPORTED to any set-up.
    bool has = mosquitto_tls_set(probe, "/nonexistent", nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_NOT_SUPPORTED;
    mosquitto_destroy(probe);
    return has;
}

// False means that the argument is not a broker option and *i has not moved. True means it was
// one: with *problem empty *i stands on its value, otherwise *problem says what is wrong. Callers
// therefore pass an empty *problem and test it after true. A repeated option replaces the earlier
// value.
bool takeBrokerOption(const std::vector<std::string>& args, size_t* i, BrokerOptions* options, std::string* problem) {
    const std::string& arg = args[*i];
    std::string* value = nullptr;
    std::string keepalive;
    if (arg == "--broker") value = &options->url;
    if (arg == "--user") value = &options->user;
    if (arg == "--password-file") value = &options->passwordFile;
    if (arg == "--cafile") value = &options->caFile;
    if (arg == "--keepalive") value = &keepalive;
    // Refused before anything after it is read, so the message does not repeat the password.
    if (arg == "--password") {
        *problem = "a password is never given on the command line: put it in a file and name it with --password-file";
        return true;
    }
    if (!value) return false;
    if (*i + 1 >= args.size()) {
        *problem = arg + " needs a value";
        return true;
    }
    *value = args[++*i];
    if (arg == "--keepalive") {
        bool digits = !keepalive.empty() && keepalive.size() <= 3 &&
                      keepalive.find_first_not_of("0123456789") == std::string::npos;
        int seconds = digits ? std::stoi(keepalive) : 0;
        // libmosquitto takes no shorter keepalive.
        if (seconds < 5 || seconds > 600) {
            *problem = "--keepalive takes a number of seconds 5..600";
            return true;
        }
        options->keepaliveS = seconds;
    }
    return true;
}

// Checks what depends on several options, so it runs after the last takeBrokerOption(), whatever
// order they came in. The password file is read at the end, once the rest is known to fit
// together.
bool finishBrokerOptions(BrokerOptions* options, std::string* problem) {
    if (options->url.empty()) {
        *problem = "--broker is missing";
        return false;
    }
    if (!parseBrokerUrl(options->url, &options->address, problem)) return false;
    // True when exactly one of the two is missing; both or neither pass.
    if (options->passwordFile.empty() != options->user.empty()) {
        *problem = "--user and --password-file go together";
        return false;
    }
    if (!options->caFile.empty() && !options->address.tls) {
        *problem = "--cafile is for an mqtts:// broker";
        return false;
    }
    if (options->address.tls && !mqttHasTls()) {
        *problem = "this quelvoctl's MQTT library has no TLS: use mqtt://";
        return false;
    }
    if (options->address.tls && options->caFile.empty()) {
        *problem = "an mqtts:// broker needs --cafile";
        return false;
    }
    return options->passwordFile.empty() || readPasswordFile(options->passwordFile, &options->password, problem);
}

// libmosquitto's callbacks, on its network thread.
struct MqttCallbacks {
    // self is the MqttClient that its constructor gave to mosquitto_new().
    static void connected(struct mosquitto*, void* self, int reason, int, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->connectedBy(reason);
    }
    static void disconnected(struct mosquitto*, void* self, int reason, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->lostBy(reason);
    }
    static void message(struct mosquitto*, void* self, const struct mosquitto_message* message,
                        const mosquitto_property* properties) {
        MqttClient* client = static_cast<MqttClient*>(self);
        if (!client->events_.message) return;
        MqttMessage m;
        m.topic = message->topic ? message->topic : "";
        // The payload is bytes with a length and no closing zero, so the length has to be passed.
        m.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
        char* responseTopic = nullptr;
        // The library hands out a copy of the property that the caller must free; the same holds
        // for the correlation data below.
        if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false)) {
            m.responseTopic = responseTopic;
            free(responseTopic);
        }
        void* correlation = nullptr;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false)) {
            m.correlationData.assign(static_cast<const char*>(correlation), length);
            // A flag of its own, because an empty string could not tell missing data from empty
            // data when the reply is made.
            m.hasCorrelationData = true;
            free(correlation);
        }
        client->events_.message(m);
    }
};

// Everything here has to be set before the connection is opened. If the client cannot be created
// mosq_ stays null, and connect() is what reports it.
MqttClient::MqttClient(const BrokerOptions& broker, const std::string& clientId, const MqttWill& will, Events events)
    : broker_(broker), clientId_(clientId), events_(std::move(events)) {
    useLibrary();
    mosq_ = mosquitto_new(clientId_.c_str(), true, this);
    if (!mosq_) return;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, MqttCallbacks::connected);
    mosquitto_disconnect_v5_callback_set(mosq_, MqttCallbacks::disconnected);
    mosquitto_message_v5_callback_set(mosq_, MqttCallbacks::message);
    // Published from the PLC workers' threads; the network is MqttHub's thread.
    mosquitto_threaded_set(mosq_, true);
    if (!will.topic.empty()) {
        // Retained, so a subscriber that comes after the client was lost still receives the will.
        mosquitto_will_set_v5(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(),
                              kQos, true, nullptr);
    }
}

MqttClient::~MqttClient() {
    // Takes the client away from the hub's thread before its memory is freed.
    disconnect();
    if (mosq_) mosquitto_destroy(mosq_);
}

// Runs for each answer to a CONNECT. The first is kept for the waiting connect() and never
// replaced, so a client is meant to be connected once; later answers belong to the hub's
// reconnections.
void MqttClient::connectedBy(int reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!haveAnswer_) {
            haveAnswer_ = true;
            firstReason_ = reason;
            answered_.notify_all();
        }
        connected_ = reason == 0;
        if (reason == 0 && toldLoss_) {
            toldLoss_ = false;
            fprintf(stderr, "quelvoctl: %s: the broker at %s:%d is back\n", clientId_.c_str(),
                    broker_.address.host.c_str(), broker_.address.port);
        }
    }
    // Called with the client's mutex_ released, so the handler may ask isConnected().
    if (reason == 0 && events_.connected) events_.connected();
}

void MqttClient::lostBy(int reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool was = connected_;
    connected_ = false;
    // reason 0: our own goodbye.
    if (was && reason != 0 && !toldLoss_) {
        toldLoss_ = true;
        fprintf(stderr, "quelvoctl: %s: lost the broker at %s:%d (%s); trying again\n", clientId_.c_str(),
                broker_.address.host.c_str(), broker_.address.port, mosquitto_strerror(reason));
    }
}

// Returns true only after the broker has accepted the client, not merely when the socket is open.
// It must not be called from a callback, as the answer arrives on the thread that would be
// waiting.
bool MqttClient::connect(std::chrono::milliseconds wait, std::string* problem) {
    std::string where = broker_.address.host + ":" + std::to_string(broker_.address.port);
    if (!mosq_) {
        *problem = "cannot make an MQTT client";
        return false;
    }
    if (!broker_.user.empty()) mosquitto_username_pw_set(mosq_, broker_.user.c_str(), broker_.password.c_str());
    if (broker_.address.tls) {
        int rc = mosquitto_tls_set(mosq_, broker_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *problem = "cannot use the certificate authority " + broker_.caFile + ": " + mosquitto_strerror(rc);
            return false;
        }
    }
    int rc = mosquitto_connect_bind_v5(mosq_, broker_.address.host.c_str(), broker_.address.port, broker_.keepaliveS,
                                       nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        // MOSQ_ERR_ERRNO only says that the system call failed, so the reason is taken from errno,
        // before another call can change it.
        std::string why = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
        *problem = "cannot reach the broker at " + where + ": " + why;
        return false;
    }
    // The CONNECT waits in the client's queue: the hub's thread sends it.
    MqttHub::instance().add(mosq_);
    std::unique_lock<std::mutex> lock(mutex_);
    looping_ = true;
    // The condition is tested before waiting, so an answer that came between add() and the lock is
    // not missed.
    bool answered = answered_.wait_for(lock, wait, [&] { return haveAnswer_; });
    if (answered && firstReason_ == 0) return true;
    *problem = !answered ? "the broker at " + where + " did not answer within " + std::to_string(wait.count()) + " ms"
                         : "the broker at " + where + " refused the connection: " + connectProblem(firstReason_);
    // disconnect() locks the same mutex, so it has to be released first.
    lock.unlock();
    disconnect();
    return false;
}

// True says that the library accepted the message, not that the broker has received it. The wake
// matters because the hub's thread may be asleep without watching this socket for writing.
bool MqttClient::publish(const std::string& topic, const std::string& payload, bool retain) {
    int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos,
                                  retain, nullptr);
    MqttHub::instance().wake();
    return rc == MOSQ_ERR_SUCCESS;
}

// Sends the request's correlation data back unchanged, so the asker can match the reply to its
// request. Not retained, as an answer concerns only the one who asked.
bool MqttClient::publishReply(const std::string& topic, const std::string& payload, const MqttMessage& request) {
    mosquitto_property* properties = nullptr;
    if (request.hasCorrelationData) {
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, request.correlationData.data(),
                                      static_cast<uint16_t>(request.correlationData.size()));
    }
    int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos,
                                  false, properties);
    // Freed whether or not the publish succeeded: the library copies the properties and the list
    // stays the caller's.
    mosquitto_property_free_all(&properties);
    MqttHub::instance().wake();
    return rc == MOSQ_ERR_SUCCESS;
}

// True means that the request was accepted, not that the broker granted it. The subscription ends
// with the connection, so it belongs in the connected event, which comes again after each
// reconnection.
bool MqttClient::subscribe(const std::string& topicFilter) {
    int rc = mosquitto_subscribe_v5(mosq_, nullptr, topicFilter.c_str(), kQos, 0, nullptr);
    MqttHub::instance().wake();
    return rc == MOSQ_ERR_SUCCESS;
}

// Does nothing before a connect() has reached the hub or on a second call, so the destructor can
// call it in any state. Like MqttHub::remove(), it is not for callbacks.
void MqttClient::disconnect() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!looping_) return;
        looping_ = false;
    }
    // Must come before the goodbye: a client still on the hub's list would lose its socket and be
    // connected again. The client's mutex_ is already released here, because the hub's thread
    // takes the two in the opposite order.
    MqttHub::instance().remove(mosq_);
    // What is queued (the last publishes, the goodbye) goes out now, from this
    // thread, for at most kFlushWait.
    mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    auto until = std::chrono::steady_clock::now() + kFlushWait;
    // Ends when the queue is empty, the socket is closed, a write fails or 500 ms have passed, so
    // a broker that stopped reading cannot hold up the exit.
    while (mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_) && std::chrono::steady_clock::now() < until) {
        if (mosquitto_loop_write(mosq_, 16) != MOSQ_ERR_SUCCESS) break;
        if (mosquitto_want_write(mosq_)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Tells the state at the moment of asking; the connection may be lost before the caller acts on
// it.
bool MqttClient::isConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}
