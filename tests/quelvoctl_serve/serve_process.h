// quelvoctl serve as a child process: started with --url-file, stopped as a
// user stops it; this build's quelvoctl, or quelvoctl.exe under Wine.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../quelvoctl/quelvoctl_runner.h"

// QUELVO_SERVE_UNDER=LOADER|PROGRAM|PREFIX|ARCH: serve with PROGRAM under
// Wine's LOADER in that prefix; the variables Wine reads are set here, once,
// for every child.
struct ServedUnder {
    std::string launcher, program;
    ServedUnder() {
        const char* under = getenv("QUELVO_SERVE_UNDER");
        if (!under || !*under) return;
        std::vector<std::string> parts;
        std::stringstream text(under);
        std::string part;
        while (std::getline(text, part, '|')) parts.push_back(part);
        if (parts.size() != 4) return;
        launcher = parts[0];
        program = parts[1];
        setenv("WINELOADER", parts[0].c_str(), 1);
        setenv("WINEPREFIX", parts[2].c_str(), 1);
        setenv("WINEARCH", parts[3].c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    }
};

inline const ServedUnder& servedUnder() {
    static const ServedUnder under;
    return under;
}

inline std::string serveLauncher() { return servedUnder().launcher; }

inline bool servedUnderWine() { return !serveLauncher().empty(); }

inline std::string serveProgram() { return servedUnderWine() ? servedUnder().program : quelvoctlPath(); }

// A path as the served program names it: Wine sees the Linux root as drive Z.
inline std::string servedPath(const std::string& path) { return servedUnderWine() ? "Z:" + path : path; }

// The command that runs the served program with these arguments.
inline std::vector<std::string> serveCommand(const std::vector<std::string>& arguments) {
    std::vector<std::string> command;
    if (servedUnderWine()) command.push_back(serveLauncher());
    command.push_back(serveProgram());
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

class ServeProcess {
public:
    ~ServeProcess() { stop(); }

    // The next start runs the program with at most this many descriptors (0: as this process).
    void limitDescriptors(rlim_t limit) { descriptorLimit_ = limit; }
    // The next start finds a symbolic link to target where its URL file goes.
    void linkUrlFileTo(const std::string& target) { urlFileLink_ = target; }

    // Starts quelvoctl with these arguments plus --url-file; true once it
    // serves. With leftMode, an empty URL file of that mode is there before.
    bool start(std::vector<std::string> arguments, mode_t leftMode = 0) {
        std::string base = testproc::executablePath() + "." + std::to_string(getpid()) + "." + std::to_string(++count_);
        urlFile_ = base + ".url";
        logFile_ = base + ".log";
        unlink(urlFile_.c_str());
        if (leftMode) {
            close(open(urlFile_.c_str(), O_WRONLY | O_CREAT, leftMode));
            chmod(urlFile_.c_str(), leftMode);
        }
        if (!urlFileLink_.empty() && symlink(urlFileLink_.c_str(), urlFile_.c_str()) != 0) return false;
        // Wine's server for the prefix must not be the one the limited
        // program starts: it would inherit the limit, and every program of
        // the prefix with it.
        if (descriptorLimit_ && servedUnderWine()) {
            std::string ignored;
            testproc::runProgram({"wineserver", "-p60"}, &ignored);
        }
        arguments.push_back("--url-file");
        arguments.push_back(servedPath(urlFile_));
        std::vector<std::string> command = serveCommand(arguments);
        std::vector<char*> argv;
        for (std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (descriptorLimit_) {
                struct rlimit limit = {descriptorLimit_, descriptorLimit_};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            int log = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Wine's first start in a prefix takes seconds on a busy machine.
        for (int i = 0; i < 600 && pid_ > 0; ++i) {
            struct stat info;
            std::ifstream in(urlFile_);
            std::string line;
            // A link left there is the file only once replaced.
            bool replaced = urlFileLink_.empty() || (lstat(urlFile_.c_str(), &info) == 0 && !S_ISLNK(info.st_mode));
            if (replaced && std::getline(in, line) && !line.empty()) {
                url_ = line;
                return true;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // "http://127.0.0.1:PORT/?token=T"
    const std::string& url() const { return url_; }
    std::string origin() const { return url_.substr(0, url_.find('/', 7)); }
    std::string hostPort() const { return origin().substr(7); }
    std::string token() const { return url_.substr(url_.find("token=") + 6); }
    int port() const { return std::stoi(hostPort().substr(hostPort().find(':') + 1)); }
    pid_t pid() const { return pid_; }
    const std::string& urlFile() const { return urlFile_; }

    // What it wrote on standard output and standard error.
    std::string log() const {
        std::ifstream in(logFile_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // User and system time the process has used, in seconds.
    double cpuSeconds() const { return testproc::cpuSecondsOf(pid_); }

    // The resident memory of the process, in kB (Wine's process is the program's).
    long residentKb() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    // Stops it as a user would: SIGTERM, or Ctrl-C (SIGINT, which Wine hands
    // to the program as CTRL_C_EVENT; Windows has no SIGTERM). The exit code,
    // -1 if it had to be killed after 10 s; *tookMs how long it took.
    int stop(double* tookMs = nullptr) { return signalAndWait(servedUnderWine() ? SIGINT : SIGTERM, tookMs); }

    int signalAndWait(int signalNumber, double* tookMs = nullptr) {
        if (pid_ <= 0) return -1;
        auto start = std::chrono::steady_clock::now();
        kill(pid_, signalNumber);
        int status = 0;
        int code = -1;
        bool exited = false;
        for (int i = 0; i < 1000 && !exited; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (tookMs)
            *tookMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!exited) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = 0;
        unlink(urlFile_.c_str());
        return code;
    }

private:
    pid_t pid_ = 0;
    int count_ = 0;
    rlim_t descriptorLimit_ = 0;
    std::string urlFileLink_;
    std::string urlFile_;
    std::string logFile_;
    std::string url_;
};
