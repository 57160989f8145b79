// quelvoctl watch: poll the status and print what changed, until Ctrl-C.
#pragma once

#include "reconnect_policy.h"
#include "tool_context.h"

struct WatchOptions {
    long long interval = 500;
    long long count = 0;  // 0: until Ctrl-C
    bool reopen = false;
    long long reopenMaxMs = kDefaultReopenMaxMs;
};

// Polls until the count is reached or SIGINT/SIGTERM; the exit code.
int watch(ToolContext& ctx, const WatchOptions& options);
