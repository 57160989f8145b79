// One cell on the plant's MQTT broker: its status and link, retained, under
// PREFIX/NAME/, and the commands the broker's users may send it, run through
// the cell's PLC worker like the page's. The broker's will marks the cell
// offline when the process dies without a word.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "cell_kinds.h"
#include "flag_labels.h"
#include "json_text.h"
#include "mqtt_client.h"
#include "plc_worker.h"

const char kDefaultTopicPrefix[] = "quelvo";

struct CellBridgeOptions {
    std::string prefix = kDefaultTopicPrefix;
    std::string name;
    FlagLabels labels;
    bool readOnly = false;
};

// A cell's name as one level of a topic: 1..64 of A-Z a-z 0-9 - _ .
bool validCellName(const std::string& name);
// A prefix of one or more such levels joined by '/'.
bool validTopicPrefix(const std::string& prefix);

class CellBridge {
public:
    CellBridge(const BrokerOptions& broker, const CellBridgeOptions& options, const CellKind& kind);
    ~CellBridge();

    // The worker that runs the cell's commands; set before connect().
    void attach(PlcWorker* worker) { worker_ = worker; }
    // Connects to the broker, publishes the link and (once read) the status.
    bool connect(std::string* problem);
    // The PLC worker's events, on its thread.
    void statusRead(PlcResult result, const PlcStatus& status);
    void linkChanged(const LinkState& state);
    // Marks the cell offline on the broker and leaves it.
    void stop();

    const std::string& name() const { return options_.name; }

private:
    void connected();
    void received(const MqttMessage& message);
    void reply(const MqttMessage& request, const Json& result);
    void setLink(const char* state, PlcResult result);
    std::string topic(const char* leaf) const { return options_.prefix + "/" + options_.name + "/" + leaf; }

    const CellBridgeOptions options_;
    const CellKind& kind_;
    // Set on the main thread, read on the broker's.
    std::atomic<PlcWorker*> worker_{nullptr};
    std::unique_ptr<MqttClient> client_;
    std::mutex mutex_;
    std::string statusPayload_;  // the last published, empty before the first read
    std::string linkPayload_;
    std::string linkState_;
    PlcResult linkResult_ = PLC_OK;
    int lastMask_ = -1;
    std::string lastBits_;
};
