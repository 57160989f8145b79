// The Prometheus text exposition of serve's figures (format 0.0.4).
#include "serve_metrics.h"

#include <stdio.h>

#include "result_text.h"

const double ServeMetrics::kBucketBoundsS[kBuckets] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1,   0.25,   0.5,   1,    2.5,   5};

namespace {

const char* refusalName(CommandRefusal why) {
    switch (why) {
        case CommandRefusal::QUEUE_FULL:
            return "queue_full";
        case CommandRefusal::LINK_DOWN:
            return "link_down";
        case CommandRefusal::WAITED_TOO_LONG:
            return "waited_too_long";
        case CommandRefusal::STOPPING:
            return "stopping";
    }
    return "unknown";
}

void head(std::string* out, const char* name, const char* type, const char* help) {
    *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string number(double value) {
    char text[40];
    snprintf(text, sizeof text, "%.15g", value);
    return text;
}

void byResult(std::string* out, const char* name, const std::map<PlcResult, uint64_t>& counts) {
    // PLC_OK is always there, so a query for it has a series from the start.
    if (counts.find(PLC_OK) == counts.end()) *out += std::string(name) + "{result=\"PLC_OK\"} 0\n";
    for (const auto& count : counts) {
        *out +=
            std::string(name) + "{result=\"" + resultName(count.first) + "\"} " + std::to_string(count.second) + "\n";
    }
}

}  // namespace

void ServeMetrics::recordStatus(PlcResult result, double roundTripMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++statusReads_[result];
    // Only an answered read has a round trip; a failed one is its time-out or less.
    if (result != PLC_OK) return;
    double seconds = roundTripMs / 1000.0;
    for (size_t i = 0; i < kBuckets; ++i) {
        if (seconds <= kBucketBoundsS[i]) {
            ++buckets_[i];
            break;
        }
    }
    ++roundTrips_;
    roundTripSumS_ += seconds;
}

void ServeMetrics::recordCommand(PlcResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++commands_[result];
}

void ServeMetrics::recordRefusal(CommandRefusal why) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refusals_[why];
}

void ServeMetrics::recordLink(const LinkState& link) {
    std::lock_guard<std::mutex> lock(mutex_);
    link_ = link;
}

std::string ServeMetrics::text(const ServeGauges& gauges) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    head(&out, "quelvo_status_reads_total", "counter", "Status reads of the PLC, by result.");
    byResult(&out, "quelvo_status_reads_total", statusReads_);
    head(&out, "quelvo_commands_total", "counter", "Commands sent to the PLC, by result.");
    byResult(&out, "quelvo_commands_total", commands_);
    head(&out, "quelvo_commands_refused_total", "counter",
         "Commands answered 503 and never sent to the PLC, by reason (queue_full: the queue was full).");
    for (CommandRefusal why : {CommandRefusal::QUEUE_FULL, CommandRefusal::LINK_DOWN, CommandRefusal::WAITED_TOO_LONG,
                               CommandRefusal::STOPPING}) {
        auto count = refusals_.find(why);
        out += std::string("quelvo_commands_refused_total{reason=\"") + refusalName(why) + "\"} " +
               std::to_string(count == refusals_.end() ? 0 : count->second) + "\n";
    }
    head(&out, "quelvo_status_read_round_trip_seconds", "histogram",
         "Round trip of the status reads the PLC answered, in seconds.");
    uint64_t below = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        below += buckets_[i];
        out += "quelvo_status_read_round_trip_seconds_bucket{le=\"" + number(kBucketBoundsS[i]) + "\"} " +
               std::to_string(below) + "\n";
    }
    out += "quelvo_status_read_round_trip_seconds_bucket{le=\"+Inf\"} " + std::to_string(roundTrips_) + "\n";
    out += "quelvo_status_read_round_trip_seconds_sum " + number(roundTripSumS_) + "\n";
    out += "quelvo_status_read_round_trip_seconds_count " + std::to_string(roundTrips_) + "\n";
    head(&out, "quelvo_link_reopened_total", "counter", "Times the lost link to the PLC was opened again.");
    out += "quelvo_link_reopened_total " + std::to_string(link_.reopened) + "\n";
    head(&out, "quelvo_link_answering", "gauge",
         "1 while the PLC answers, 0 from a failed exchange to the next good one.");
    out += std::string("quelvo_link_answering ") + (link_.answering ? "1" : "0") + "\n";
    head(&out, "quelvo_link_open", "gauge", "1 while the link is open, 0 while it is down and being reopened.");
    out += std::string("quelvo_link_open ") + (link_.down ? "0" : "1") + "\n";
    head(&out, "quelvo_serve_event_streams", "gauge", "Open pages: their live event streams.");
    out += "quelvo_serve_event_streams " + std::to_string(gauges.eventStreams) + "\n";
    head(&out, "quelvo_serve_connections", "gauge", "Open HTTP connections, event streams included.");
    out += "quelvo_serve_connections " + std::to_string(gauges.connections) + "\n";
    return out;
}
