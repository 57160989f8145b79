// The fixture of serve's HTTP suites: an in-process plcsim and quelvoctl serve
// as a child process, with the requests the cases make of it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http_client.h"
#include "serve_process.h"
#include "tools/plcsim/protocol_fx5u.h"
#include "tools/plcsim/simulator.h"

namespace servetest {

using serveclient::Answer;
using serveclient::fetch;
using serveclient::Fields;

const char kTokenHeader[] = "X-Quelvo-Token";

inline double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.reset(new plcsim::Simulator(plcsim::makeFx5uProtocol()));
        ASSERT_TRUE(sim_->startTcp());
    }
    void TearDown() override {
        serve_.stop();
        sim_->stop();
    }
    // A long interval leaves the first status read as the PLC's only request.
    void startServe(std::vector<std::string> extra, const char* interval = "60000",
                    const char* listen = "127.0.0.1:0") {
        std::vector<std::string> args = {"--type",   "fx5u", "--address",  sim_->address(), "serve",
                                         "--listen", listen, "--interval", interval};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(serve_.start(args)) << serve_.log();
        ASSERT_TRUE(sim_->waitForRequests(1, 10000));
    }
    Answer post(const std::string& body, Fields headers) {
        return fetch(serve_.port(), "POST", "/api/command", headers, body);
    }
    Answer get(const std::string& target, Fields headers = {}) { return fetch(serve_.port(), "GET", target, headers); }
    Fields withToken() const { return {{kTokenHeader, serve_.token()}}; }
    // The token as a header line of a raw request, as a page's stream carries it.
    std::string tokenLine() const { return std::string(kTokenHeader) + ": " + serve_.token() + "\r\n"; }
    std::string host(const std::string& name) const { return name + ":" + std::to_string(serve_.port()); }

    std::unique_ptr<plcsim::Simulator> sim_;
    ServeProcess serve_;
};

}  // namespace servetest
