// A page over HTTP as serve serves it (the cell's page, or the line's that
// fleet serves): one asynchronous loop with serve's rules for the Host, the
// Origin and the token (access_policy.h) and its limits; what the page shows,
// streams and takes comes from its PageSource.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "json_text.h"
#include "serve_options.h"
#include "serve_metrics.h"

class PageSource {
public:
    using Reply = std::function<Json(int* status)>;
    using Answer = std::function<void(Reply reply)>;
    using Sent = std::shared_ptr<std::atomic<bool>>;

    virtual ~PageSource() = default;

    // The document of GET /, and the JSON of GET /api/config.
    virtual const char* page() const = 0;
    virtual Json config() const = 0;
    // A new stream's first events and the number after which its next ones
    // start; then the events after *after, without waiting.
    virtual std::string snapshot(uint64_t* after) = 0;
    virtual std::string eventsAfter(uint64_t* after) = 0;
    // GET /metrics, for a page that has figures.
    virtual bool hasMetrics() const { return false; }
    virtual std::string metrics(const ServeGauges&) { return std::string(); }
    // A POST /api/command's body, its token checked. True when taken: *sent
    // turns true as it goes out, and answer is called once, from any thread,
    // with what makes the reply (run on the server's loop, and only while the
    // reply is still wanted); otherwise *status and *json answer now.
    virtual bool command(const std::string& body, const Sent& sent, Answer answer, int* status, Json* json) = 0;
    // The reply to a taken command still unanswered at the server's time
    // limit, or as it stops; sent: whether it went out.
    virtual Json unanswered(bool sent, bool stopping, int* status);
    // Around the server's loop; stop is false when it could not end in time.
    virtual void start() {}
    virtual bool stop() { return true; }

    // Set by the server before start(): called after each new event, from any thread.
    std::function<void()> published;
};

// The JSON of a refusal: {"error": message}.
Json refusal(const std::string& message);

// Serves the page until SIGINT or SIGTERM (Ctrl-C on Windows). what names it
// in the log's line ("the fx5u cell at ..."), subject in the warning off
// loopback ("the cell": anyone with the URL can watch it), tool in its errors.
int servePage(PageSource& source, const ServeOptions& options, const std::string& what, const char* subject,
              const char* tool);
