// The benchmark's clients. The raw floor does what any client must (send the
// request, receive the answer, check that it belongs to the request) and
// nothing more; libmodbus and the library's exports are called as a host
// would call them.
#include "clients.h"

#include <string.h>

#include <map>
#include <mutex>

#include "bench_peers.h"
#include "peer_net.h"
#include "platform/platform.h"
#include "protocol_fx.h"
#include "protocol_fx5u.h"
#include "protocol_siemens.h"
#include "quelvo.h"
#include "simulator.h"
#include "transport.h"

#if QUELVO_BENCH_HAVE_LIBMODBUS
#include <errno.h>
#include <modbus.h>
#endif

namespace bench {

namespace {

// Bit 10 is also written out as 0A in the FX force frame and in the sendString texts, so a change
// here has to be made there too, or the floor and the library would no longer send the same
// request.
const int kBit = 10;
const int kRegister = 100;
const uint16_t kCoilsRead = 160;
// The answer to Write Single Coil repeats the request, so it has the request's 12 bytes.
const size_t kWriteAnswerSize = 12;
const size_t kReadCoilsAnswerSize = 29;  // header, function, byte count, 20 bytes
const uint8_t kFxAck = 0x06;

// The ids are keys, not just labels: rawExchangeFor, callFor and openSession choose what to send
// by comparing them, so a renamed row must be renamed there as well. The last two columns hold ids
// of other rows, first the floor of the same operation and then its libmodbus counterpart, or null
// where there is none.
const std::vector<Operation> kOperations = {
    {"fx5u-floor-setM", "raw floor: Write Single Coil 12->12 B", PeerKind::Fx5u, ClientKind::Floor, nullptr, nullptr},
    {"fx5u-rulefloor-setM", "rule floor: Write Single Coil", PeerKind::Fx5u, ClientKind::RuleFloor, "fx5u-floor-setM",
     nullptr},
    {"fx5u-floor-getM", "raw floor: Read Coils (160) 12->29 B", PeerKind::Fx5u, ClientKind::Floor, nullptr, nullptr},
    {"libmodbus-write_bit", "libmodbus modbus_write_bit", PeerKind::Fx5u, ClientKind::Libmodbus, "fx5u-floor-setM",
     nullptr},
    {"libmodbus-read_bits", "libmodbus modbus_read_bits (160)", PeerKind::Fx5u, ClientKind::Libmodbus,
     "fx5u-floor-getM", nullptr},
    {"fx5u-setM", "mitsubishiFX5UPlc_setM", PeerKind::Fx5u, ClientKind::Library, "fx5u-floor-setM",
     "libmodbus-write_bit"},
    {"fx5u-getM", "mitsubishiFX5UPlc_getM", PeerKind::Fx5u, ClientKind::Library, "fx5u-floor-getM",
     "libmodbus-read_bits"},
    {"fx5u-setD", "mitsubishiFX5UPlc_setD", PeerKind::Fx5u, ClientKind::Library, nullptr, nullptr},
    {"fx5u-getD", "mitsubishiFX5UPlc_getD", PeerKind::Fx5u, ClientKind::Library, nullptr, nullptr},
    {"fx5u-sendString", "mitsubishiFX5UPlc_sendString", PeerKind::Fx5u, ClientKind::Library, nullptr, nullptr},
    {"siemens-floor-setM", "raw floor: set M 2->1 B", PeerKind::Siemens, ClientKind::Floor, nullptr, nullptr},
    {"siemens-rulefloor-setM", "rule floor: set M", PeerKind::Siemens, ClientKind::RuleFloor, "siemens-floor-setM",
     nullptr},
    {"siemens-setM", "siemensPlc_setM", PeerKind::Siemens, ClientKind::Library, "siemens-floor-setM", nullptr},
    {"siemens-getM", "siemensPlc_getM", PeerKind::Siemens, ClientKind::Library, nullptr, nullptr},
    {"siemens-sendString", "siemensPlc_sendString", PeerKind::Siemens, ClientKind::Library, nullptr, nullptr},
    {"fx-floor-setM", "raw floor: force M 9->1 B", PeerKind::Fx, ClientKind::Floor, nullptr, nullptr},
    {"fx-rulefloor-setM", "rule floor: force M", PeerKind::Fx, ClientKind::RuleFloor, "fx-floor-setM", nullptr},
    {"fx-setM", "mitsubishiPlc_setM (TCP)", PeerKind::Fx, ClientKind::Library, "fx-floor-setM", nullptr},
    {"fx-getM", "mitsubishiPlc_getM (TCP)", PeerKind::Fx, ClientKind::Library, nullptr, nullptr},
    {"fx-setD", "mitsubishiPlc_setD (TCP)", PeerKind::Fx, ClientKind::Library, nullptr, nullptr},
    {"fx-getD", "mitsubishiPlc_getD (TCP)", PeerKind::Fx, ClientKind::Library, nullptr, nullptr},
    {"fx-sendString", "mitsubishiPlc_sendString (TCP)", PeerKind::Fx, ClientKind::Library, nullptr, nullptr},
};

std::string loopbackAddress(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// ---- the floor ----

// How a raw client knows the answer is the one to its request.
enum class AnswerCheck {
    Transaction,  // Modbus: bytes 0-1 of the request numbered, echoed in the answer
    Echo,         // Siemens: the command byte comes back
    Ack,          // FX: ACK
};

// What a raw exchange sends and how its answer is recognised.
struct RawExchange {
    // Each holds a whole frame. Writes that switch a bit have two, on and then off, so that
    // successive exchanges change the bit; the others repeat a single frame.
    std::vector<plcsim::Bytes> requests;  // sent in turn
    AnswerCheck check;
    size_t answerLength;
};

// Builds the 12-byte frame: transaction identifier, protocol 0, length 6, unit 1, function, then
// address and value with the high byte first. The length counts the bytes from the unit on.
// Switching bit 10 on gives 00 00 00 00 00 06 01 05 00 0A FF 00; exchange() fills in the first two
// bytes before each send.
plcsim::Bytes modbusRequest(uint8_t function, uint16_t address, uint16_t value) {
    return plcsim::Bytes{0,
                         0,
                         0,
                         0,
                         0,
                         6,
                         1,
                         function,
                         static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address & 0xFF),
                         static_cast<uint8_t>(value >> 8),
                         static_cast<uint8_t>(value & 0xFF)};
}

// The FX force frames of M10 on a TCP link, as the simulator frames them.
plcsim::Bytes fxForceRequest(bool on) {
    // The leading digit alone tells on (7) from off (8); the rest of the text names the same bit
    // in both frames, and fxFrame adds what surrounds it.
    return plcsim::fxFrame(plcsim::FxProtocol::kTcpStart, std::string(on ? "7" : "8") + "0A08");
}

// A floor and its rule floor share one branch, so both send the same bytes and differ only in how
// they wait for the answer. For an unknown id the result is false and raw is left untouched.
bool rawExchangeFor(const std::string& id, RawExchange* raw) {
    // Modbus writes a coil with the value FF00 for on and 0000 for off.
    if (id == "fx5u-floor-setM" || id == "fx5u-rulefloor-setM") {
        *raw = {{modbusRequest(0x05, kBit, 0xFF00), modbusRequest(0x05, kBit, 0x0000)},
                AnswerCheck::Transaction,
                kWriteAnswerSize};
    } else if (id == "fx5u-floor-getM") {
        *raw = {{modbusRequest(0x01, 0, kCoilsRead)}, AnswerCheck::Transaction, kReadCoilsAnswerSize};
    } else if (id == "siemens-floor-setM" || id == "siemens-rulefloor-setM") {
        *raw = {{plcsim::Bytes{0x02, kBit}}, AnswerCheck::Echo, 1};
    } else if (id == "fx-floor-setM" || id == "fx-rulefloor-setM") {
        *raw = {{fxForceRequest(true), fxForceRequest(false)}, AnswerCheck::Ack, 1};
    } else {
        return false;
    }
    return true;
}

// Owns its socket and closes it when destroyed. The counter, the request frames and the answer
// buffer are changed by each exchange without a lock, so one session must not be used by two
// threads at once.
class RawSession : public Session {
public:
    RawSession(peer::Socket sock, RawExchange raw, bool underRules)
        : sock_(sock), raw_(std::move(raw)), underRules_(underRules) {}
    ~RawSession() override { peer::closeSocket(sock_); }

    bool exchange() override {
        // The frame is picked before the counter goes up: the first exchange takes requests[0],
        // the second requests[1 % size]. With two frames, odd-numbered exchanges therefore switch
        // the bit on and even-numbered ones switch it off, in step with the libmodbus and library
        // sessions.
        plcsim::Bytes& request = raw_.requests[sequence_ % raw_.requests.size()];
        ++sequence_;
        // The number is written into the stored frame itself, high byte first. Exchange 1 sends 00
        // 01 and exchange 258 sends 01 02; after 65535 the two bytes start again at 00 00, which
        // does no harm because one request is outstanding at a time.
        if (raw_.check == AnswerCheck::Transaction) {
            request[0] = static_cast<uint8_t>(sequence_ >> 8);
            request[1] = static_cast<uint8_t>(sequence_ & 0xFF);
        }
        bool ok = underRules_ ? exchangeUnderRules(request) : exchangeBare(request);
        if (!ok) return false;
        // Both exchange routines return true only once answerLength bytes are in answer_, so the
        // bytes compared here belong to this exchange and not to an earlier one.
        switch (raw_.check) {
            case AnswerCheck::Transaction:
                return answer_[0] == request[0] && answer_[1] == request[1];
            case AnswerCheck::Echo:
                return answer_[0] == request[0];
            default:
                return answer_[0] == kFxAck;
        }
    }

private:
    bool exchangeBare(const plcsim::Bytes& request) {
        if (!peer::sendAll(sock_, request.data(), request.size())) return false;
        size_t got = 0;
        // TCP may deliver the answer in pieces, so the loop goes on until the full length is
        // there. Asking for just the missing bytes keeps the read within this answer: after 12 of
        // 29 bytes the next call asks for 17.
        while (got < raw_.answerLength) {
            int n = peer::receive(sock_, answer_ + got, raw_.answerLength - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    // The deadline rules of the library's exchanges, with nothing else around them.
    bool exchangeUnderRules(const plcsim::Bytes& request) {
        PlatformOps& ops = platformOps();
        PlatformSocket sock = static_cast<PlatformSocket>(sock_);
        uint8_t scratch[kDrainBufferSize];
        // Empties the socket of bytes left from an earlier exchange, such as an answer that came
        // after its deadline. Otherwise they would be read as the start of this answer; a late
        // Siemens echo would even pass the check, since it is the same byte every time.
        while (ops.socketReceiveNoWait(sock, scratch, static_cast<int>(sizeof scratch)) > 0) {
        }
        int length = static_cast<int>(request.size());
        if (ops.socketSend(sock, request.data(), length) != length) return false;
        // The clock starts after the send, so the deadline covers the wait for the whole answer
        // and is not renewed by each piece that arrives.
        int64_t deadlineStart = readDeadlineClock();
        int got = 0;
        int wanted = static_cast<int>(raw_.answerLength);
        while (got < wanted) {
            int64_t elapsed = readDeadlineClock() - deadlineStart;
            if (elapsed > kAnswerDeadlineMs) return false;
            // The first piece blocks (the socket's receive time-out is within
            // the deadline); later ones wait for at most the time left.
            if (got > 0) {
                // A negative elapsed time means the clock went backwards; the wait is then capped
                // at the full deadline instead of growing beyond it. The added millisecond keeps
                // the wait from being zero when elapsed equals the deadline, which the check above
                // still lets through, so the loop does not spin.
                int64_t left = elapsed < 0 ? kAnswerDeadlineMs : kAnswerDeadlineMs - elapsed;
                int ready = ops.socketWaitReadable(sock, static_cast<uint32_t>(left + 1));
                if (ready < 0) return false;
                // A wait that ran out is not itself the failure: the loop goes back to the elapsed
                // check, which alone decides that the deadline has passed.
                if (ready == 0) continue;
            }
            int n = ops.socketReceive(sock, answer_ + got, wanted - got);
            if (n <= 0) return false;
            got += n;
        }
        return true;
    }

    peer::Socket sock_;
    RawExchange raw_;
    bool underRules_;
    uint32_t sequence_ = 0;
    uint8_t answer_[256] = {};
};

// ---- libmodbus ----

#if QUELVO_BENCH_HAVE_LIBMODBUS
class ModbusSession : public Session {
public:
    // Takes over a connected context; the destructor closes the connection first and then frees
    // the context.
    ModbusSession(modbus_t* context, bool reads) : context_(context), reads_(reads) {}
    ~ModbusSession() override {
        modbus_close(context_);
        modbus_free(context_);
    }

    bool exchange() override {
        // libmodbus returns the number of coils read, so a short count fails as an error does. It
        // stores one byte per coil, hence an array of 160 bytes and not 20.
        if (reads_) return modbus_read_bits(context_, 0, kCoilsRead, bits_) == kCoilsRead;
        ++sequence_;
        // The counter is already raised here, so the first write has sequence 1 and switches the
        // bit on, the second switches it off. One coil written gives 1.
        return modbus_write_bit(context_, kBit, sequence_ & 1) == 1;
    }

private:
    modbus_t* context_;
    bool reads_;
    uint32_t sequence_ = 0;
    uint8_t bits_[kCoilsRead] = {};
};
#endif

// ---- the library ----

// Library links by family and address, shared by the sessions of one address
// (a family refuses a second open of the same address text).
struct SharedLink {
    PlcHandle handle;
    int users;
};
// Guards the map and the user counts in it. It is held across a family's open and close too, so a
// session being opened cannot meet a link that is half closed.
std::mutex linksMutex;
std::map<std::string, SharedLink> links;

enum class Call {
    Fx5uSetM,
    Fx5uGetM,
    Fx5uSetD,
    Fx5uGetD,
    Fx5uSendString,
    SiemensSetM,
    SiemensGetM,
    SiemensSendString,
    FxSetM,
    FxGetM,
    FxSetD,
    FxGetD,
    FxSendString,
};

struct CallName {
    const char* id;
    Call call;
};

const CallName kCalls[] = {
    {"fx5u-setM", Call::Fx5uSetM},
    {"fx5u-getM", Call::Fx5uGetM},
    {"fx5u-setD", Call::Fx5uSetD},
    {"fx5u-getD", Call::Fx5uGetD},
    {"fx5u-sendString", Call::Fx5uSendString},
    {"siemens-setM", Call::SiemensSetM},
    {"siemens-getM", Call::SiemensGetM},
    {"siemens-sendString", Call::SiemensSendString},
    {"fx-setM", Call::FxSetM},
    {"fx-getM", Call::FxGetM},
    {"fx-setD", Call::FxSetD},
    {"fx-getD", Call::FxGetD},
    {"fx-sendString", Call::FxSendString},
};

// The output is set only when the id is found; on false the caller must not use it.
bool callFor(const std::string& id, Call* call) {
    for (const CallName& c : kCalls) {
        if (id == c.id) {
            *call = c.call;
            return true;
        }
    }
    return false;
}

// The raw frames given to the sendString exports: each the same request as the family's setM.
std::string sendStringText(Call call) {
    // These frames are fixed, so every sendString exchange switches the same bit on, where setM on
    // the FX families alternates. The Modbus text carries a constant transaction identifier, 7777.
    // Calls that send no text get an empty string, which exchange() does not use.
    switch (call) {
        case Call::Fx5uSendString:
            return "7777 0000 0006 01 05 000A FF00";
        case Call::SiemensSendString:
            return "02 0A";
        case Call::FxSendString:
            return plcsim::toHex(fxForceRequest(true));
        default:
            return std::string();
    }
}

// One user of a shared link. openSession has already counted it in the map before the object
// exists, so the constructor does not count again and the destructor gives back exactly one use.
class LibrarySession : public Session {
public:
    LibrarySession(const BenchPeer& family, std::string key, PlcHandle handle, Call call)
        : family_(family), key_(std::move(key)), handle_(handle), call_(call), hexText_(sendStringText(call)) {}

    ~LibrarySession() override {
        std::lock_guard<std::mutex> lock(linksMutex);
        auto it = links.find(key_);
        // With two sessions on one address the first to go lowers users from 2 to 1 and leaves the
        // link open for the other; the second brings it to 0, closes the handle and removes the
        // entry, so that a later session opens afresh.
        if (it != links.end() && --it->second.users == 0) {
            family_.close(it->second.handle);
            links.erase(it);
        }
    }

    bool exchange() override {
        ++sequence_;
        // Exchange 1 switches on and exchange 2 off. Register values follow the counter through 16
        // bits: exchange 65535 writes 65535, and 65536 writes 0.
        int32_t on = static_cast<int32_t>(sequence_ & 1);
        int32_t value = static_cast<int32_t>(sequence_ & 0xFFFF);
        int32_t read = 0;
        PlcResult result = PLC_FAILED;
        switch (call_) {
            case Call::Fx5uSetM:
                result = mitsubishiFX5UPlc_setM(handle_, kBit, on);
                break;
            case Call::Fx5uGetM:
                result = mitsubishiFX5UPlc_getM(handle_, text_);
                break;
            case Call::Fx5uSetD:
                result = mitsubishiFX5UPlc_setD(handle_, kRegister, value);
                break;
            case Call::Fx5uGetD:
                result = mitsubishiFX5UPlc_getD(handle_, kRegister, &read);
                break;
            case Call::Fx5uSendString:
                result = mitsubishiFX5UPlc_sendString(handle_, hexText_.c_str());
                break;
            case Call::SiemensSetM:
                result = siemensPlc_setM(handle_, kBit);
                break;
            case Call::SiemensGetM:
                result = siemensPlc_getM(handle_, text_);
                break;
            case Call::SiemensSendString:
                result = siemensPlc_sendString(handle_, hexText_.c_str());
                break;
            case Call::FxSetM:
                result = mitsubishiPlc_setM(handle_, kBit, on);
                break;
            case Call::FxGetM:
                result = mitsubishiPlc_getM(handle_, text_);
                break;
            case Call::FxSetD:
                result = mitsubishiPlc_setD(handle_, kRegister, value);
                break;
            case Call::FxGetD:
                result = mitsubishiPlc_getD(handle_, kRegister, &read);
                break;
            case Call::FxSendString:
                result = mitsubishiPlc_sendString(handle_, hexText_.c_str());
                break;
        }
        // Success is the export's result code alone; what the reads put into text_ or read is not
        // compared with anything.
        return result == PLC_OK;
    }

private:
    // A reference to a row of kBenchPeers, which lasts as long as the program, so it stays valid
    // for the destructor's close.
    const BenchPeer& family_;
    std::string key_;
    PlcHandle handle_;
    Call call_;
    std::string hexText_;
    uint32_t sequence_ = 0;
    char text_[256] = {};
};

}  // namespace

const std::vector<Operation>& operations() { return kOperations; }

// The pointer leads into the constant table and needs no release; an unknown id gives null.
const Operation* findOperation(const std::string& id) {
    for (const Operation& op : kOperations) {
        if (id == op.id) return &op;
    }
    return nullptr;
}

bool haveLibmodbus() { return QUELVO_BENCH_HAVE_LIBMODBUS != 0; }

// Gives null and sets error on failure; error must not be null, as it is written without a check.
// On success the session owns its connection, or its share of one.
std::unique_ptr<Session> openSession(const Operation& operation, uint16_t port, std::string* error) {
    if (operation.client == ClientKind::Floor || operation.client == ClientKind::RuleFloor) {
        RawExchange raw;
        if (!rawExchangeFor(operation.id, &raw)) {
            *error = "no raw exchange for " + std::string(operation.id);
            return nullptr;
        }
        peer::Socket sock = peer::kInvalidSocket;
        if (operation.client == ClientKind::RuleFloor) {
            // The library's own link set-up, with the socket time-outs the
            // rules set: a receive that sleeps arms the kernel's timer.
            PlatformSocket linkSock = PLATFORM_INVALID_SOCKET;
            std::string address = "127.0.0.1:" + std::to_string(port);
            // A failed set-up leaves sock invalid, so both ways of connecting end in the same
            // check below.
            if (setUpTcpLink(address.c_str(), &linkSock) == PLC_OK) sock = static_cast<peer::Socket>(linkSock);
        } else {
            sock = peer::connectLoopback(port);  // blocking, TCP_NODELAY
        }
        if (sock == peer::kInvalidSocket) {
            *error = "connect failed";
            return nullptr;
        }
        return std::unique_ptr<Session>(
            new RawSession(sock, std::move(raw), operation.client == ClientKind::RuleFloor));
    }
    if (operation.client == ClientKind::Libmodbus) {
#if QUELVO_BENCH_HAVE_LIBMODBUS
        modbus_t* context = modbus_new_tcp("127.0.0.1", port);
        if (!context) {
            *error = "modbus_new_tcp failed";
            return nullptr;
        }
        modbus_set_slave(context, 1);  // the unit the library addresses
        if (modbus_connect(context) != 0) {
            *error = std::string("modbus_connect: ") + modbus_strerror(errno);
            // No session owns the context yet, so it is freed here, after the message has been
            // taken from errno.
            modbus_free(context);
            return nullptr;
        }
        // Any other libmodbus id is treated as the write.
        bool reads = std::string(operation.id) == "libmodbus-read_bits";
        return std::unique_ptr<Session>(new ModbusSession(context, reads));
#else
        *error = "built without libmodbus";
        return nullptr;
#endif
    }

    Call call;
    if (!callFor(operation.id, &call)) {
        *error = "no library call for " + std::string(operation.id);
        return nullptr;
    }
    const BenchPeer* family = benchPeerOf(operation.peer);
    if (!family) {
        *error = std::string("bench/bench_peers.cpp has no row for the peer of ") + operation.id;
        return nullptr;
    }
    std::string address = loopbackAddress(port);
    // The prefix keeps families apart: two of them on the same address text get separate entries
    // and separate links.
    std::string key = std::string(family->prefix) + " " + address;
    PlcHandle handle = 0;
    {
        // Lookup, open and insertion happen under one lock. If it were released in between, two
        // threads could both miss the entry and both open the address, and the family would refuse
        // the second.
        std::lock_guard<std::mutex> lock(linksMutex);
        auto it = links.find(key);
        if (it != links.end()) {
            handle = it->second.handle;
            ++it->second.users;
        } else {
            PlcResult result = family->open(&handle, address.c_str());
            if (result != PLC_OK) {
                *error = std::string(family->prefix) + " open of " + address + " gave " + std::to_string(result);
                // Nothing has been put into the map at this point, so a later attempt tries the
                // open again.
                return nullptr;
            }
            links[key] = SharedLink{handle, 1};
        }
    }
    return std::unique_ptr<Session>(new LibrarySession(*family, key, handle, call));
}

}  // namespace bench
