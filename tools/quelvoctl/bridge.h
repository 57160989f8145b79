// quelvoctl bridge: cells on the plant's MQTT broker, one cell (--cell, on
// the link of --type and --address) or a line of them from one process
// (--cells FILE), each with its own link, worker and broker connection.
#pragma once

#include <string>
#include <vector>

#include "cell_bridge.h"
#include "mqtt_client.h"
#include "tool_context.h"

struct BridgeCell {
    std::string name;
    const CellKind* kind = nullptr;
    std::string address;
};

struct BridgeOptions {
    BrokerOptions broker;
    std::string prefix = kDefaultTopicPrefix;
    std::string cellName;   // --cell
    std::string cellsFile;  // --cells
    std::vector<BridgeCell> cells;
    long long intervalMs = 200;
    bool readOnly = false;
    FlagLabels labels;
};

extern const char* const kBridgeHelp;

// The options that put a cell on the broker, for bridge and for serve: at
// args[*i]; false when args[*i] is none of them (*problem set when it is and
// is wrong).
bool takeBridgeOption(const std::vector<std::string>& args, size_t* i, BridgeOptions* options, std::string* problem);
// Checks them once all are taken, reads the password file and the cells file.
bool finishBridgeOptions(BridgeOptions* options, bool manyCells, std::string* problem);
// bridge's own arguments, all checked before anything is connected.
bool parseBridgeOptions(const std::vector<std::string>& args, BridgeOptions* options, std::string* problem);
// What the named cell's CellBridge is given.
CellBridgeOptions cellBridgeOptions(const BridgeOptions& options, const std::string& name);
// Reads --cells's JSON list of {"name", "type", "address"}.
bool readCellsFile(const std::string& path, std::vector<BridgeCell>* cells, std::string* problem);

// The cell the caller opened (--cell), until SIGINT or SIGTERM (Ctrl-C on Windows).
int bridgeCell(ToolContext& ctx, const BridgeOptions& options);
// Every cell of --cells, each opened here.
int bridgeCells(const QuelvoLibrary* lib, const BridgeOptions& options);
