// The one place quelvoctl speaks MQTT: a client of the plant's broker over
// libmosquitto (MQTT 5), with a will, user name and password, TLS where the
// library has it, and reconnection after a lost broker; the process's clients
// share one network thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

// mqtt://HOST:PORT or mqtts://HOST:PORT (port 1883 or 8883 when left out).
struct BrokerAddress {
    std::string host;
    int port = 1883;
    bool tls = false;
};

// False with one line saying what is wrong.
bool parseBrokerUrl(const std::string& url, BrokerAddress* address, std::string* problem);
// The password file's first line, without its line end; false with one line
// (that never holds the password) when it cannot be read or is empty.
bool readPasswordFile(const std::string& path, std::string* password, std::string* problem);
// Whether this build's libmosquitto has TLS.
bool mqttHasTls();

// The broker options a bridge or fleet command is given.
struct BrokerOptions {
    std::string url;
    BrokerAddress address;
    std::string user;
    std::string passwordFile;
    std::string password;  // read from passwordFile, never from the command line
    std::string caFile;
    int keepaliveS = 10;
};

// --broker, --user, --password-file, --cafile, --keepalive at args[*i] (and
// its value); false when args[*i] is none of them. *problem is set when it is
// one of them and its value is missing or wrong.
bool takeBrokerOption(const std::vector<std::string>& args, size_t* i, BrokerOptions* options, std::string* problem);
// Checks the options taken, reads the password file. False with one line.
bool finishBrokerOptions(BrokerOptions* options, std::string* problem);
extern const char* const kBrokerOptionsHelp;

struct MqttMessage {
    std::string topic;
    std::string payload;
    // MQTT 5's, when the sender gave them.
    std::string responseTopic;
    std::string correlationData;
    bool hasCorrelationData = false;
};

struct MqttWill {
    std::string topic;  // empty: none
    std::string payload;
};

class MqttClient {
public:
    struct Events {
        // After each connection the broker accepted, the first and every one
        // after a loss; on the client's network thread.
        std::function<void()> connected;
        std::function<void(const MqttMessage& message)> message;
    };

    MqttClient(const BrokerOptions& broker, const std::string& clientId, const MqttWill& will, Events events);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Connects and waits for the broker's answer; from then on the client
    // keeps the connection, opening it again after a loss. False with one line
    // (unreachable, refused, wrong password) and nothing kept running.
    bool connect(std::chrono::milliseconds wait, std::string* problem);
    // Queued for the network thread; false when the client cannot take it.
    bool publish(const std::string& topic, const std::string& payload, bool retain);
    // A reply to a request that named its response topic and correlation data.
    bool publishReply(const std::string& topic, const std::string& payload, const MqttMessage& request);
    bool subscribe(const std::string& topicFilter);
    // Says goodbye to the broker (so it sends no will) and stops the thread.
    void disconnect();
    bool isConnected() const;

private:
    friend struct MqttCallbacks;
    void connectedBy(int reason);
    void lostBy(int reason);

    const BrokerOptions broker_;
    const std::string clientId_;
    Events events_;
    struct mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    bool haveAnswer_ = false;
    int firstReason_ = -1;
    bool connected_ = false;
    bool looping_ = false;
    bool toldLoss_ = false;
};
