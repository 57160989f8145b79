// What the benchmark programs share: room for thousands of descriptors, a
// listener on a free loopback port, and the commands they run: the Wine
// client, and the benchmark itself as a child under taskset or strace.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace bench {

// Raises the soft descriptor limit to at least `wanted` (up to the hard
// limit); false when it stays below.
bool raiseDescriptorLimit(int wanted);

// A socket listening on 127.0.0.1 at a port the system picks; -1 on failure.
// `flags` go to socket() (SOCK_CLOEXEC, for example).
int loopbackListener(int flags, int backlog, uint16_t* port);

// The output of a command and its exit status.
struct CommandRun {
    int status = -1;
    std::string output;
    // The rest of each line whose first word is `tag`.
    std::vector<std::string> tagged(const std::string& tag) const;
};

// The Wine client (quelvo_wine_bench.exe) with these arguments, under wine
// with its own messages off; standard error joins the output.
CommandRun runWineClient(const std::string& client, const std::string& arguments);

// A command line before this program's own path and `arguments`: this
// benchmark again as a child ("taskset -c 3", "strace -f -c -o FILE").
CommandRun runSelfUnder(const std::string& prefix, const std::string& arguments);

// Whether `tool -V` answers (taskset, strace): the tool is installed.
bool haveTool(const std::string& tool);

}  // namespace bench
