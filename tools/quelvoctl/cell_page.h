// The cell's page as serve serves it: its PLC worker, the monitor of its
// stream, its figures, and the broker when serve is given one.
#pragma once

#include <memory>
#include <string>

#include "cell_bridge.h"
#include "page_server.h"
#include "plc_worker.h"
#include "serve_options.h"
#include "serve_metrics.h"
#include "status_monitor.h"
#include "tool_context.h"

class CellPage : public PageSource {
public:
    CellPage(ToolContext& ctx, const ServeOptions& options);

    const char* page() const override;
    Json config() const override;
    std::string snapshot(uint64_t* after) override { return monitor_.snapshot(after); }
    std::string eventsAfter(uint64_t* after) override { return monitor_.eventsAfter(after); }
    bool hasMetrics() const override { return true; }
    std::string metrics(const ServeGauges& gauges) override { return metrics_.text(gauges); }
    bool command(const std::string& body, const Sent& sent, Answer answer, int* status, Json* json) override;
    Json unanswered(bool sent, bool stopping, int* status) override;
    void start() override { worker.start(); }
    bool stop() override;

private:
    ToolContext& ctx_;
    const ServeOptions& options_;
    StatusMonitor monitor_;
    ServeMetrics metrics_;

public:
    std::unique_ptr<CellBridge> bridge;  // made before the worker whose events it hears
    PlcWorker worker;
};
