// The clients the benchmark compares: raw sockets (the floor), libmodbus, and
// the library's exports, each as a session that runs one exchange at a time.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sim_peer.h"
#include "simulator.h"

namespace bench {

// The simulated PLCs are the suites' own: makeProtocol gives the protocol of a
// kind, which every peer of the benchmark answers with.
using sim_peer::makeProtocol;
using sim_peer::PeerKind;

class Session {
public:
    virtual ~Session() = default;
    // One request and its answer; false when the exchange failed.
    virtual bool exchange() = 0;
};

// Floor: a blocking send and receive and nothing else. RuleFloor: the least an
// exchange under the library's deadline rules can do (a non-blocking drain, the
// send, the expiry test, one blocking receive; a readability wait only before
// a later piece), made with the library's own platform calls.
enum class ClientKind { Floor, RuleFloor, Libmodbus, Library };

struct Operation {
    const char* id;     // as named on the command line: "fx5u-setM"
    const char* label;  // as printed in the report
    PeerKind peer;
    ClientKind client;
    const char* floorId;      // the raw exchange of the same request, or null
    const char* libmodbusId;  // libmodbus doing the same, or null
};

const std::vector<Operation>& operations();
const Operation* findOperation(const std::string& id);
bool haveLibmodbus();

// A session against the peer on 127.0.0.1:port; null with *error set when it
// could not be opened. Library sessions of one address share one link.
std::unique_ptr<Session> openSession(const Operation& operation, uint16_t port, std::string* error);

}  // namespace bench
