// Test-side process helpers on POSIX.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "test_process.h"

extern char** environ;

namespace testproc {

// RTLD_NOW resolves the functions the library needs at once, so a missing one gives null here and
// not a crash at a later call. RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded
// afterwards.
void* loadLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* findSymbol(void* library, const char* name) { return dlsym(library, name); }
bool unloadLibrary(void* library) { return dlclose(library) == 0; }

std::string executablePath() {
    char buffer[4096];
    // readlink writes no NUL, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    buffer[n] = 0;
    return buffer;
}

namespace {

// Appends to what *output already holds. End of file comes only when every write end of the pipe
// is closed.
void readAll(int fd, std::string* output) {
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        output->append(chunk, static_cast<size_t>(n));
    }
}

// The exit code as a shell gives it: 128 + the signal that ended it.
int exitCode(int status) {
    // The -1 of a failed pclose is no wait status and must not reach the macros. Otherwise exit(3)
    // gives 3, and a child ended by SIGKILL (9) gives 137.
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int exitCodeOf(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exitCode(status);
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string* output, const std::string& errorPath) {
    if (argv.empty()) return -1;
    fflush(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child and of children started by other
    // threads; a stray write end would keep readAll from ending. The copies that dup2 makes at 1
    // and 2 do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (errorPath.empty()) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // Returns an error number, not -1 with errno. A name without a slash is looked up on the PATH.
    int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's own write end must go before the read, or readAll would wait forever for the
    // end of file.
    close(out[1]);
    // Drains the pipe before waiting for the child: one that fills the pipe would block in its
    // write and never exit.
    if (failed == 0) readAll(out[0], output);
    close(out[0]);
    return failed == 0 ? exitCodeOf(pid) : -1;
}

const char* nullDevice() { return "/dev/null"; }

int runCommand(const std::string& command, std::string* output) {
    fflush(nullptr);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    // popen connects standard output alone; the command's standard error goes where this process's
    // does.
    readAll(fileno(pipe), output);
    return exitCode(pclose(pipe));
}

std::string quoteArgument(const std::string& argument) {
    std::string quoted = "'";
    for (char c : argument) {
        if (c == '\'') {
            // No escape works inside single quotes, so the text closes them, adds an escaped quote
            // and opens them again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

void setEnvironment(const std::string& name, const std::string& value) {
    // An empty value removes the variable, so a child sees it as unset and not as empty.
    if (value.empty()) {
        unsetenv(name.c_str());
    } else {
        setenv(name.c_str(), value.c_str(), 1);
    }
}

double cpuSecondsOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold blanks or ')', so the fields are counted from the
    // last ')'. A process that has gone yields empty text and so -1.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3.. follow the name; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14) ticks += atof(field.c_str());
    }
    // The fields count clock ticks: at 100 ticks a second, 250 become 2.5 seconds.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace testproc
