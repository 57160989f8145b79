// The soak's peers and their faults.
#include "soak_faults.h"

namespace soak {

namespace {

// Upper limit in bytes for one piece of noise.
const int kLongestGarbage = 300;

}  // namespace

// Takes over the real protocol. The seed fixes the sequence of noise that the generator yields.
ChaosProtocol::ChaosProtocol(std::unique_ptr<plcsim::Protocol> inner, uint32_t seed)
    : inner_(std::move(inner)), rng_(seed) {}

// Requests are still cut by the real protocol, so garbage affects answers and not where a request
// ends.
size_t ChaosProtocol::requestLength(const uint8_t* data, size_t length) { return inner_->requestLength(data, length); }

// The real answer is computed first even when it is then replaced, so a request has its effect on
// the PLC memory although the host gets noise back.
plcsim::Bytes ChaosProtocol::answer(const uint8_t* request, size_t length, plcsim::PlcMemory& memory) {
    plcsim::Bytes real = inner_->answer(request, length, memory);
    if (!garbage) return real;
    // The generator changes with every draw, and std::mt19937 does not protect itself against use
    // by several threads.
    std::lock_guard<std::mutex> lock(mutex_);
    // Mostly short noise, now and then more than any answer buffer holds.
    int size = 1 + static_cast<int>(rng_() % (rng_() % 4 == 0 ? kLongestGarbage : 16));
    // Three times in four the size is 1 to 16 bytes, otherwise 1 to 300.
    plcsim::Bytes noise(static_cast<size_t>(size));
    for (auto& b : noise) b = static_cast<uint8_t>(rng_());
    // Sometimes the real answer with a few bytes changed.
    if (!real.empty() && rng_() % 2 == 0) {
        noise = real;
        // The XOR value is 1 to 255 and not 0, so each step really changes the byte it hits.
        for (int i = 0; i < 2; ++i) noise[rng_() % noise.size()] ^= static_cast<uint8_t>(1 + rng_() % 255);
    }
    return noise;
}

// The names stand in the order of the enum, so a new fault needs its name at the same place. Count
// has no name and must not be passed.
const char* faultName(Fault fault) {
    static const char* const kNames[] = {"none",  "silent",    "close", "reset",    "garbage",
                                         "split", "exception", "delay", "trailing", "bad frame"};
    return kNames[static_cast<int>(fault)];
}

Peer::Peer(PlcKind kind, bool serial, uint32_t seed) : kind_(kind), serial_(serial) {
    std::unique_ptr<ChaosProtocol> chaos(new ChaosProtocol(sim_peer::makeProtocol(kind), seed));
    // Kept before the ownership moves into the simulator. The pointer is valid as long as sim_
    // lives.
    chaos_ = chaos.get();
    sim_.reset(new plcsim::Simulator(std::move(chaos)));
}

Peer::~Peer() { stop(); }

bool Peer::start(std::string* whyNot) { return sim_peer::serve(*sim_, serial_, whyNot); }

void Peer::stop() { sim_->stop(); }

std::string Peer::address() const { return sim_peer::linkAddress(*sim_, serial_); }

void Peer::clear() {
    plcsim::CommonFaults& f = sim_->faults();
    f.silent = false;
    f.closeOnRequest = false;
    f.resetOnRequest = false;
    f.splitPieces = 0;
    // A default gap; it has no effect while splitPieces is 0.
    f.splitGapMs = 20;
    f.trailingBytes = 0;
    f.answerDelayMs = 0;
    chaos_->garbage = false;
    // The kind's own faults, every one its plcsim row lists.
    const plcsim::PlcKind& row = sim_peer::plcKind(kind_);
    for (const plcsim::FaultSwitch& own : row.faults) own.set(f, chaos_->inner(), false, 0);
}

// Starts from a clean peer, so faults do not pile up: whatever was on before is switched off
// first. The caller supplies the generator, which must not be shared with another thread at the
// same time.
void Peer::apply(Fault fault, std::mt19937& rng) {
    clear();
    // The records of what arrived are not needed; they would only grow.
    sim_->clearRecords();
    plcsim::CommonFaults& f = sim_->faults();
    plcsim::Protocol& inner = chaos_->inner();
    switch (fault) {
        case Fault::None:
        case Fault::Count:
            break;
        case Fault::Silent:
            f.silent = true;
            break;
        case Fault::Close:
            f.closeOnRequest = true;
            break;
        case Fault::Reset:
            f.resetOnRequest = true;
            break;
        case Fault::Garbage:
            chaos_->garbage = true;
            break;
        case Fault::Split:
            // The gap is 20 to 619 ms and the pieces 2 to 5. The worst case, four gaps of 619 ms,
            // is 2476 ms, so a split answer alone stays inside the 3000 ms deadline.
            f.splitGapMs = 20 + static_cast<int>(rng() % 600);
            f.splitPieces = 2 + static_cast<int>(rng() % 4);
            break;
        case Fault::Delay:
            // Up to past the deadline, so that late answers meet the next request.
            f.answerDelayMs = 200 + static_cast<int>(rng() % 3400);
            break;
        case Fault::Trailing:
            f.trailingBytes = 1 + static_cast<int>(rng() % 400);
            break;
        case Fault::Exception:
            switch (kind_) {
                case PlcKind::Fx5u:
                    static_cast<plcsim::Fx5uProtocol&>(inner).faults().exceptionCode = 1 + static_cast<int>(rng() % 4);
                    break;
                case PlcKind::Siemens:
                    // For this kind the refusal is an answer with the wrong first byte; there is
                    // no code to choose.
                    static_cast<plcsim::SiemensProtocol&>(inner).faults().wrongFirstByte = true;
                    break;
                case PlcKind::Fx:
                    static_cast<plcsim::FxProtocol&>(inner).faults().nak = true;
                    break;
            }
            break;
        case Fault::BadFrame:
            switch (kind_) {
                case PlcKind::Fx5u: {
                    plcsim::Fx5uFaults& p = static_cast<plcsim::Fx5uProtocol&>(inner).faults();
                    if (rng() % 2) {
                        p.wrongTransaction = true;
                    } else {
                        p.oversizedLength = 200 + static_cast<int>(rng() % 200);
                    }
                    break;
                }
                case PlcKind::Siemens:
                    // Garbage serves as the bad frame for this kind.
                    chaos_->garbage = true;
                    break;
                case PlcKind::Fx: {
                    plcsim::FxFaults& p = static_cast<plcsim::FxProtocol&>(inner).faults();
                    // One draw picks exactly one of the three frame faults.
                    int which = static_cast<int>(rng() % 3);
                    p.badChecksum = which == 0;
                    p.highStart = which == 1;
                    p.earlyEtx = which == 2;
                    break;
                }
            }
            break;
    }
}

}  // namespace soak
