// The stop of a page's server by a signal, or by the console on Windows.
#include "stop_signals.h"

#include <signal.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#ifdef _WIN32
namespace {

std::atomic<const std::function<void()>*> stopping{nullptr};

BOOL WINAPI onConsoleEvent(DWORD type) {
    const std::function<void()>* stop = stopping.load();
    if (stop) (*stop)();
    // On a close, log-off or shutdown Windows ends the process once this
    // returns: it waits, and serve's own exit ends it first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(10000);
    return TRUE;
}

}  // namespace

struct StopSignals::Watch {
    std::function<void()> stop;
};

StopSignals::StopSignals(boost::asio::io_context&, std::function<void()> stop) : watch_(new Watch{std::move(stop)}) {
    stopping = &watch_->stop;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    stopping = nullptr;
}
#else
struct StopSignals::Watch {
    explicit Watch(boost::asio::io_context& io) : signals(io, SIGINT, SIGTERM) {}
    boost::asio::signal_set signals;
};

StopSignals::StopSignals(boost::asio::io_context& io, std::function<void()> stop) : watch_(new Watch(io)) {
    watch_->signals.async_wait([stop](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
}

StopSignals::~StopSignals() = default;
#endif
