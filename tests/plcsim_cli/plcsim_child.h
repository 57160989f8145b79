// The plcsim command as a child process of a test: started with its own
// limits, its lines read as they come, its CPU time read from /proc.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"

// Next to the suite.
inline std::string plcsimPath() {
    std::string self = testproc::executablePath();
    return self.substr(0, self.find_last_of('/') + 1) + "plcsim";
}

class PlcsimChild {
public:
    ~PlcsimChild() { stop(); }

    // Runs plcsim with the arguments; beforeExec runs in the child (limits, user).
    // With controlLines, sendLine() writes to its standard input; else it reads /dev/null.
    bool start(const std::vector<std::string>& arguments, std::function<void()> beforeExec = nullptr,
               bool controlLines = false) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        int inputFds[2] = {-1, -1};
        if (controlLines && pipe2(inputFds, O_CLOEXEC) != 0) return false;
        std::string path = plcsimPath();
        std::vector<std::string> all{path};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(controlLines ? inputFds[0] : open("/dev/null", O_RDONLY), 0);
            dup2(pipeFds[1], 1);
            dup2(pipeFds[1], 2);
            if (beforeExec) beforeExec();
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(pipeFds[1]);
        out_ = pipeFds[0];
        if (controlLines) {
            close(inputFds[0]);
            in_ = inputFds[1];
        }
        reader_ = std::thread([this] { readLines(); });
        return true;
    }

    // One control line on plcsim's standard input (start with controlLines).
    bool sendLine(const std::string& line) {
        std::string text = line + "\n";
        return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The first line (from `from` on) that contains needle; false after timeoutMs.
    bool waitLine(const std::string& needle, int timeoutMs, std::string* found = nullptr, size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool ok = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].find(needle) != std::string::npos) {
                    if (found) *found = lines_[i];
                    return true;
                }
            }
            return ended_;
        });
        if (!ok) return false;
        for (size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].find(needle) != std::string::npos) return true;
        }
        return false;
    }

    size_t lineCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& l : lines_) all += l + "\n";
        return all;
    }

    // The TCP port of its "serving 127.0.0.1:PORT" line; 0 when it did not start.
    uint16_t waitForPort(int timeoutMs = 10000) {
        std::string line;
        if (!waitLine("serving 127.0.0.1:", timeoutMs, &line)) return 0;
        return static_cast<uint16_t>(atoi(line.c_str() + line.find("127.0.0.1:") + 10));
    }

    // True while the process has not exited.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitStatus_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }
    int exitStatus() const { return exitStatus_; }
    pid_t pid() const { return pid_; }

    // User and system time the process has used so far, in seconds.
    double cpuSeconds() { return testproc::cpuSecondsOf(pid_); }

    // SIGTERM, then SIGKILL if it has not ended within 5 s.
    void stop() {
        if (running()) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 500 && running(); ++i) usleep(10000);
            if (running()) {
                kill(pid_, SIGKILL);
                int status = 0;
                waitpid(pid_, &status, 0);
                pid_ = -1;
            }
        }
        if (reader_.joinable()) reader_.join();
        if (out_ >= 0) close(out_);
        out_ = -1;
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

private:
    void readLines() {
        std::string partial;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') {
                    lines_.push_back(partial);
                    partial.clear();
                } else {
                    partial += buffer[i];
                }
            }
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!partial.empty()) lines_.push_back(partial);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    int exitStatus_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};
