// quelvoctl serve as a child process: started with --url-file, stopped with SIGTERM.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../quelvoctl/quelvoctl_runner.h"

class ServeProcess {
public:
    ~ServeProcess() { stop(); }

    // Starts quelvoctl with these arguments plus --url-file; true once it serves.
    bool start(std::vector<std::string> arguments) {
        urlFile_ = testproc::executablePath() + ".url." + std::to_string(getpid());
        unlink(urlFile_.c_str());
        arguments.push_back("--url-file");
        arguments.push_back(urlFile_);
        std::string program = quelvoctlPath();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            std::ifstream in(urlFile_);
            std::string line;
            if (std::getline(in, line) && !line.empty()) {
                url_ = line;
                return true;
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

    // SIGTERM, then the exit code (-1 if it had to be killed after 10 s).
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                unlink(urlFile_.c_str());
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return -1;
    }

private:
    pid_t pid_ = 0;
    std::string urlFile_;
    std::string url_;
};
