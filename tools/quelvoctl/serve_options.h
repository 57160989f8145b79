// The serve command's options: where it listens, how often it reads the
// status, the flags' labels, the token, and whether it is on the broker too.
#pragma once

#include <string>
#include <vector>

#include "bridge.h"
#include "flag_labels.h"
#include "reconnect_policy.h"

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;
    long long intervalMs = 200;
    FlagLabels labels = defaultFlagLabels();  // the cell's, and a --labels file's over them: the page's names
    bool readOnly = false;
    std::string token;  // generated when not given
    std::string urlFile;
    // Host names the server answers to besides loopback's and the --listen address.
    std::vector<std::string> allowedHosts;
    // Whether a lost link is opened again, and the longest wait between two tries.
    bool reopen = true;
    long long reopenMaxMs = kDefaultReopenMaxMs;
    // --broker and --cell: the same cell on the broker too, from this process's link.
    bool onBroker = false;
    BridgeOptions bridge;
};

extern const char* const kServeHelp;

// 32 hexadecimal digits from the system's random source.
std::string randomToken();

// Checks every option (and reads the labels file) before anything is connected.
bool parseServeOptions(const std::vector<std::string>& args, ServeOptions* options, std::string* problem);
