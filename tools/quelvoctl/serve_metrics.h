// serve's figures for a scraper: GET /metrics in the Prometheus text format.
// The PLC worker's events and the HTTP side count into it from their own
// threads; text() writes them out with the gauges the server reads at the time.
#pragma once

#include <stdint.h>

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "plc_worker.h"
#include "quelvo.h"

// Why the HTTP side refused a command without sending it.
enum class CommandRefusal { QUEUE_FULL, LINK_DOWN, WAITED_TOO_LONG, STOPPING };

// What the server knows only at the moment of a scrape.
struct ServeGauges {
    long long eventStreams = 0;  // open pages' event streams
    long long connections = 0;   // HTTP connections, streams included
};

class ServeMetrics {
public:
    void recordStatus(PlcResult result, double roundTripMs);
    void recordCommand(PlcResult result);
    void recordRefusal(CommandRefusal why);
    void recordLink(const LinkState& link);

    std::string text(const ServeGauges& gauges);

private:
    static const size_t kBuckets = 12;
    static const double kBucketBoundsS[kBuckets];

    std::mutex mutex_;
    std::map<PlcResult, uint64_t> statusReads_;
    std::map<PlcResult, uint64_t> commands_;
    std::map<CommandRefusal, uint64_t> refusals_;
    std::array<uint64_t, kBuckets> buckets_{};  // each its own count; summed as they are written
    uint64_t roundTrips_ = 0;
    double roundTripSumS_ = 0;
    LinkState link_;
};
