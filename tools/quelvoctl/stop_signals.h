// What stops a page's server: SIGINT or SIGTERM, or on Windows Ctrl-C,
// Ctrl-Break and the console closing, logging off or shutting down.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

class StopSignals {
public:
    // stop runs on io's loop, or on Windows on the console handler's thread.
    StopSignals(boost::asio::io_context& io, std::function<void()> stop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};
