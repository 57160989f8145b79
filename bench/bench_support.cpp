// What the benchmark programs share.
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "test_process.h"

namespace bench {

// With a soft limit of 1024, a hard one of 4096 and 10000 wanted, the soft limit goes up to 4096
// and the result is false; the hard limit itself is never changed.
bool raiseDescriptorLimit(int wanted) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    rlim_t want = static_cast<rlim_t>(wanted);
    if (limit.rlim_cur >= want) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        return false;
    }
    limit.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int loopbackListener(int flags, int backlog, uint16_t* port) {
    int listener = socket(AF_INET, SOCK_STREAM | flags, 0);
    if (listener < 0) return -1;
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The zeroed address leaves sin_port at 0, which asks bind() for a free port; getsockname()
    // then reads back the one picked. The port is handed out only on success, and the caller owns
    // the returned socket.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, backlog) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

std::vector<std::string> CommandRun::tagged(const std::string& tag) const {
    std::vector<std::string> rests;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string first;
        // The extraction fails on a blank line, which is skipped. The tag must equal the whole
        // first word; the rest keeps its leading space, and a line holding the tag alone adds an
        // empty string.
        if (!(in >> first) || first != tag) continue;
        std::string rest;
        std::getline(in, rest);
        rests.push_back(rest);
    }
    return rests;
}

CommandRun runWineClient(const std::string& client, const std::string& arguments) {
    CommandRun run;
    // Only the client's path is quoted; the arguments go in as they stand, so they may hold
    // several words.
    std::string command = "WINEDEBUG=-all wine " + testproc::quoteArgument(client) + " " + arguments + " 2>&1";
    run.status = testproc::runCommand(command, &run.output);
    return run;
}

CommandRun runSelfUnder(const std::string& prefix, const std::string& arguments) {
    CommandRun run;
    std::string command = prefix + " " + testproc::quoteArgument(testproc::executablePath()) + " " + arguments;
    run.status = testproc::runCommand(command, &run.output);
    return run;
}

bool haveTool(const std::string& tool) {
    std::string out;
    // An exit status of 0 is not enough: something must also reach standard output.
    return testproc::runCommand(tool + " -V 2>/dev/null", &out) == 0 && !out.empty();
}

}  // namespace bench
