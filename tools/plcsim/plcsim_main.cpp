// plcsim: serves one simulated PLC of the conveyor cell on 127.0.0.1 (or a
// pseudo-terminal for the FX kind), logs every request and answer, and lets
// faults be switched at start and while it runs.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cell_model.h"
#include "clock_text.h"
#include "peer_net.h"
#include "protocol_fx.h"
#include "protocol_fx5u.h"
#include "protocol_siemens.h"
#include "simulator.h"

namespace {

// Runs one simulated PLC as a command. run makes the protocol of the kind named first, hands it to
// a Simulator, reads the options, switches the faults on, opens the TCP port, pseudo-terminal or
// serial line, and then starts the cell model on the simulator's memory. A detached thread feeds
// standard input to handleControlLine, which works on the same Server that run set up. Signals and
// the quit line both end the program through stopRequested, which the main thread polls before it
// stops the model and then the simulator. Log lines go through say and sayAt, which share one
// lock.
volatile sig_atomic_t stopRequested = 0;
// Little is allowed inside a signal handler, so it only sets the flag; run's waiting loop sees it
// within about 50 ms and does the stopping.
void requestStop(int) { stopRequested = 1; }

// Held for a whole line, because the control thread and the main thread both print and their lines
// must not mix.
std::mutex outputMutex;

// std::endl flushes each line, so a script reading through a pipe sees it at once.
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line << std::endl;
}

// Printed for --help and for the control line "help". The defaults and ranges in it are typed by
// hand, so a change to the option table or the starting values in run has to be repeated here.
const char* const kUsage =
    "usage: plcsim fx5u|fx|siemens [--port N | --pty | --serial DEVICE] [options]\n"
    "\n"
    "Serves one simulated PLC of the conveyor cell on 127.0.0.1 and logs each\n"
    "request (<-) and answer (->) in hexadecimal. It prints the address to give\n"
    "the host (127.0.0.1:5020, /dev/pts/4:9600).\n"
    "\n"
    "  --port N             TCP port on 127.0.0.1 (0: a free one; default 0)\n"
    "  --pty                fx only: serve a pseudo-terminal\n"
    "  --serial DEVICE      fx only: serve an existing serial device (COM7, /dev/ttyUSB1)\n"
    "  --port-file FILE     write the port (or the device path) to FILE once serving\n"
    "  --delay MS           how long the cell takes to act on a command (default 200)\n"
    "  --no-cell            plain PLC memory, no cell behind it\n"
    "  --status HEX         siemens: the 16-bit status word to start with (e.g. 8005)\n"
    "  --max-connections N  connections open at once; more are closed when accepted (default 64)\n"
    "  --idle-timeout S     close a connection that sends nothing for S seconds (default 60; 0: never)\n"
    "  --quiet              do not log requests and answers\n"
    "\n"
    "Faults, for testing a host's error handling:\n"
    "  --fault NAME         switch a fault on at start (may be repeated)\n"
    "  --slow-ms MS         how late the slow fault answers (default 1000; the library waits 3000)\n"
    "  --split N            how many pieces the split fault cuts an answer into (default 3)\n"
    "  --exception-code N   fx5u: the exception fault's code, 1-255 (default 2)\n"
    "  --fault-after N      answer the first N requests normally (counted over every connection)\n"
    "  --fault-count N      then apply the faults to N requests only, and answer normally again\n"
    "\n"
    "faults (all kinds): silent, close, reset, split, trailing, slow\n"
    "faults (fx5u):      exception, wrong-transaction, oversized-length\n"
    "faults (fx):        nak, bad-checksum, high-start, early-etx\n"
    "faults (siemens):   wrong-first-byte\n"
    "\n"
    "While it runs, lines on standard input control it:\n"
    "  fault NAME on|off    switch a fault; answered after the time of day, as\n"
    "                       \"14:02:11.250  fault NAME on|off\"\n"
    "  set-m N 0|1 / get-m N / set-d N V / get-d N / status HEX (siemens)\n"
    "  help / quit\n"
    "Ctrl-C or SIGTERM stops it cleanly.\n"
    "\n";

// The baud rate a host names with a serial line; a pty ignores it.
const char* const kBaudSuffix = ":9600";

// Exactly one of the three protocol pointers is set once run has accepted the kind. They do not
// own the object, which belongs to the simulator, and a null one doubles as the test that another
// kind is served.
struct Server {
    std::string kind;
    std::unique_ptr<plcsim::Simulator> simulator;
    plcsim::Fx5uProtocol* fx5u = nullptr;
    plcsim::FxProtocol* fx = nullptr;
    plcsim::SiemensProtocol* siemens = nullptr;
    // What the faults that take a figure use when switched on.
    long slowMs = 1000;
    // The three figures are options, read before the faults are switched on; setFault copies them
    // at that moment.
    long splitPieces = 3;
    long exceptionCode = plcsim::Fx5uProtocol::kIllegalDataAddress;
};

// Returns false both for an unknown name and for a fault of another kind, since the kind's pointer
// is tested before it is used. Faults held as a number are switched off by writing 0: with --split
// 5, "split" on stores 5 and off stores 0. Switching a fault on twice changes nothing more.
bool setFault(Server& server, const std::string& name, bool on) {
    plcsim::CommonFaults& common = server.simulator->faults();
    if (name == "silent") {
        common.silent = on;
    } else if (name == "close") {
        common.closeOnRequest = on;
    } else if (name == "reset") {
        common.resetOnRequest = on;
    } else if (name == "split") {
        common.splitPieces = on ? static_cast<int>(server.splitPieces) : 0;
    } else if (name == "trailing") {
        common.trailingBytes = on ? 2 : 0;
    } else if (name == "slow") {
        common.answerDelayMs = on ? static_cast<int>(server.slowMs) : 0;
    } else if (server.fx5u && name == "exception") {
        server.fx5u->faults().exceptionCode = on ? static_cast<int>(server.exceptionCode) : 0;
    } else if (server.fx5u && name == "wrong-transaction") {
        server.fx5u->faults().wrongTransaction = on;
    } else if (server.fx5u && name == "oversized-length") {
        server.fx5u->faults().oversizedLength = on ? 300 : 0;
    } else if (server.fx && name == "nak") {
        server.fx->faults().nak = on;
    } else if (server.fx && name == "bad-checksum") {
        server.fx->faults().badChecksum = on;
    } else if (server.fx && name == "high-start") {
        server.fx->faults().highStart = on;
    } else if (server.fx && name == "early-etx") {
        server.fx->faults().earlyEtx = on;
    } else if (server.siemens && name == "wrong-first-byte") {
        server.siemens->faults().wrongFirstByte = on;
    } else {
        return false;
    }
    return true;
}

// The figure a fault uses, for the log: " (3500 ms)".
std::string faultDetail(const Server& server, const std::string& name) {
    if (name == "slow") return " (" + std::to_string(server.slowMs) + " ms)";
    if (name == "split") return " (" + std::to_string(server.splitPieces) + " pieces)";
    if (name == "exception") return " (code " + std::to_string(server.exceptionCode) + ")";
    // Faults without an option of their own add nothing to the log, among them trailing and
    // oversized-length, whose sizes are fixed in setFault.
    return "";
}

// The time is read under the output lock: localtime() keeps its result in
// one buffer for the whole process.
void sayAt(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << clockText() << "  " << line << std::endl;
}

// Writes the result only on success, so a caller's default survives a rejected text. The whole
// text must be the number: "12x" fails because strtol stops at the x, and "abc" because it stops
// at the first character.
bool parseNumber(const std::string& text, long base, long minimum, long maximum, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // reject a good number.
    errno = 0;
    long parsed = strtol(text.c_str(), &end, base);
    if (errno != 0 || *end != 0 || parsed < minimum || parsed > maximum) return false;
    *value = parsed;
    return true;
}

// Runs on the control thread. Up to three words are read and further ones ignored; a missing word
// stays empty, which parseNumber rejects, so an incomplete command falls through to the "?" reply.
void handleControlLine(Server& server, const std::string& line) {
    std::istringstream in(line);
    std::string word, a, b;
    in >> word >> a >> b;
    long n = 0, v = 0;
    // A blank line gets no reply.
    if (word.empty()) return;
    if (word == "quit" || word == "exit") {
        // Only asks for the stop; the main thread does it, so this thread never tears down the
        // simulator it is using.
        stopRequested = 1;
    } else if (word == "help") {
        say(kUsage);
    } else if (word == "fault" && (b == "on" || b == "off")) {
        // Timed like every fault line; scripts wait for the line's end, "fault NAME on|off".
        sayAt(setFault(server, a, b == "on") ? "fault " + a + " " + b : "unknown fault " + a);
    } else if (word == "set-m" && parseNumber(a, 10, 0, plcsim::PlcMemory::kBits - 1, &n) &&
               parseNumber(b, 10, 0, 1, &v)) {
        server.simulator->memory().setBit(static_cast<int>(n), v != 0);
        say("M" + a + " = " + b);
    } else if (word == "get-m" && parseNumber(a, 10, 0, plcsim::PlcMemory::kBits - 1, &n)) {
        say("M" + a + " = " + (server.simulator->memory().bit(static_cast<int>(n)) ? "1" : "0"));
    } else if (word == "set-d" && parseNumber(a, 10, 0, 65535, &n) && parseNumber(b, 10, 0, 65535, &v)) {
        // The value was limited to 65535 above, so the cast to 16 bits loses nothing.
        server.simulator->memory().setReg(static_cast<int>(n), static_cast<uint16_t>(v));
        say("D" + a + " = " + b);
    } else if (word == "get-d" && parseNumber(a, 10, 0, 65535, &n)) {
        say("D" + a + " = " + std::to_string(server.simulator->memory().reg(static_cast<int>(n))));
    } else if (word == "status" && server.siemens && parseNumber(a, 16, 0, 0xFFFF, &v)) {
        // Read as hexadecimal, with or without a leading 0x: "8005" sets 32773. For other kinds
        // the pointer is null and the line is answered with "?".
        server.siemens->setStatus(static_cast<uint16_t>(v));
        say("status = " + a);
    } else {
        say("? " + line + " (try help)");
    }
}

// Gives exit status 2, which lets a script tell a wrong command line from a failure to serve,
// status 1.
int usageError(const std::string& message) {
    std::cerr << "plcsim: " << message << "\ntry 'plcsim --help'" << std::endl;
    return 2;
}

}  // namespace

namespace {

// The order of the steps matters: options before faults, faults and limits before serving, serving
// before the model and the control thread. Once the control thread runs, this function ends the
// process instead of returning, because that thread holds a reference to the local server.
int run(int argc, char** argv) {
    // Help is accepted in place of the kind as well as among the options.
    if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsage << plcsim::CellModel::describe();
        return 0;
    }
    if (argc < 2) return usageError("no PLC kind given (fx5u, fx or siemens)");
    Server server;
    server.kind = argv[1];
    std::unique_ptr<plcsim::Protocol> protocol;
    if (server.kind == "fx5u") {
        protocol = plcsim::makeFx5uProtocol();
        // The typed pointer is taken before the unique_ptr is moved away. Moving it does not move
        // the object, so the pointer stays good as long as the simulator keeps the protocol. The
        // cast is unchecked and relies on the factory making exactly this class.
        server.fx5u = static_cast<plcsim::Fx5uProtocol*>(protocol.get());
    } else if (server.kind == "fx") {
        protocol = plcsim::makeFxProtocol();
        server.fx = static_cast<plcsim::FxProtocol*>(protocol.get());
    } else if (server.kind == "siemens") {
        protocol = plcsim::makeSiemensProtocol();
        server.siemens = static_cast<plcsim::SiemensProtocol*>(protocol.get());
    } else {
        return usageError("unknown PLC kind '" + server.kind + "' (fx5u, fx or siemens)");
    }
    // From here `protocol` is empty; the kind's side is reached through the server's pointers.
    server.simulator.reset(new plcsim::Simulator(std::move(protocol)));

    long port = 0, delay = 200, status = 0, faultAfter = 0, faultCount = 0;
    long maxConnections = static_cast<long>(plcsim::Simulator::kDefaultConnectionLimit);
    // The option counts seconds and the simulator milliseconds, so the default is divided here and
    // the value multiplied back below.
    long idleTimeoutS = plcsim::Simulator::kDefaultIdleTimeoutMs / 1000;
    bool pty = false, cell = true, quiet = false;
    std::string serial, portFile;
    std::vector<std::string> faults;
    // Each row points at the variable it fills, so that variable must be declared before the table
    // and already hold its default.
    struct NumberOption {
        const char* name;
        long* value;
        long base, minimum, maximum;
    };
    // The ranges also protect the casts further down: a port fits 16 bits, and 86400 s is
    // 86,400,000 ms, which fits an int.
    const NumberOption numbers[] = {
        {"--port", &port, 10, 0, 65535},
        {"--delay", &delay, 10, 0, 60000},
        {"--status", &status, 16, 0, 0xFFFF},
        {"--slow-ms", &server.slowMs, 10, 0, 600000},
        {"--split", &server.splitPieces, 10, 1, 1000},
        {"--exception-code", &server.exceptionCode, 10, 1, 255},
        {"--fault-after", &faultAfter, 10, 0, 2000000000},
        {"--fault-count", &faultCount, 10, 0, 2000000000},
        {"--max-connections", &maxConnections, 10, 1, 100000},
        {"--idle-timeout", &idleTimeoutS, 10, 0, 86400},
    };
    // Starts at 2, after the program's name and the kind.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        const NumberOption* number = nullptr;
        for (const NumberOption& o : numbers) {
            if (arg == o.name) number = &o;
        }
        bool hasValue = i + 1 < argc;
        if (number) {
            if (!hasValue) return usageError(arg + " needs a value");
            // The next word is taken as the value whatever it looks like, so "--port --pty" is
            // reported as a bad number.
            if (!parseNumber(argv[i + 1], number->base, number->minimum, number->maximum, number->value)) {
                return usageError(arg + " takes " + (number->base == 16 ? "a hexadecimal" : "a") + " number " +
                                  std::to_string(number->minimum) + "-" + std::to_string(number->maximum) + ", not '" +
                                  argv[i + 1] + "'");
            }
            // Steps over the value so that it is not read as an option.
            ++i;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << plcsim::CellModel::describe();
            return 0;
        } else if (arg == "--pty") {
            pty = true;
        } else if (arg == "--no-cell") {
            cell = false;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--serial" || arg == "--port-file" || arg == "--fault") {
            if (!hasValue) return usageError(arg + " needs a value");
            std::string value = argv[++i];
            if (arg == "--serial") serial = value;
            if (arg == "--port-file") portFile = value;
            // Only collected here, as a figure may follow its fault: "--fault slow --slow-ms 3500"
            // has to use 3500.
            if (arg == "--fault") faults.push_back(value);
        } else {
            return usageError("unknown option '" + arg + "'");
        }
    }
    if ((pty || !serial.empty()) && !server.fx) return usageError("--pty and --serial are for the fx kind");
    // "--status 0" passes for every kind, because it equals the default.
    if (status != 0 && !server.siemens) return usageError("--status is for the siemens kind");
    for (const std::string& fault : faults) {
        if (!setFault(server, fault, true)) return usageError("unknown fault '" + fault + "' for " + server.kind);
    }
    server.simulator->faults().faultAfter = static_cast<uint64_t>(faultAfter);
    server.simulator->faults().faultCount = static_cast<uint64_t>(faultCount);
    server.simulator->setConnectionLimit(static_cast<size_t>(maxConnections));
    server.simulator->setIdleTimeout(static_cast<int>(idleTimeoutS * 1000));
    if (server.siemens) server.siemens->setStatus(static_cast<uint16_t>(status));
    server.simulator->setRecording(false);
    if (!quiet) {
        // With --quiet the trace sink is not set, while the event sink below still logs.
        server.simulator->setTraceSink([](const std::string& line) { sayAt(line); });
    }
    server.simulator->setEventSink([](const std::string& line) { sayAt(line); });

    peer::startNetworking();
    bool started;
    std::string where;
    // A pseudo-terminal wins over --serial when both are given, and --port counts only when
    // neither is.
    if (pty) {
        started = server.simulator->startPty();
        where = server.simulator->devicePath() + kBaudSuffix;
    } else if (!serial.empty()) {
        started = server.simulator->startSerial(serial);
        where = serial + kBaudSuffix;
    } else {
        started = server.simulator->startTcp(static_cast<uint16_t>(port));
        where = server.simulator->address();
    }
    if (!started) {
        std::cerr << "plcsim: cannot serve "
                  << (pty              ? "a pseudo-terminal"
                      : serial.empty() ? "the port"
                                       : serial)
                  << std::endl;
        return 1;
    }

    // Declared outside the block so that the model lives until the stop at the end; it stays null
    // with --no-cell.
    std::unique_ptr<plcsim::CellModel> model;
    if (cell) {
        // A local copy of the pointer, so that the callback captures it by value and not the whole
        // server.
        plcsim::SiemensProtocol* siemens = server.siemens;
        model.reset(
            new plcsim::CellModel(server.simulator->memory(),
                                  siemens ? plcsim::CellModel::STATUS_IN_WORD : plcsim::CellModel::STATUS_IN_M_BITS,
                                  static_cast<int>(delay), [siemens](uint16_t word) {
                                      if (siemens) siemens->setStatus(word);
                                  }));
        model->start();
    }
    say("plcsim " + server.kind + " serving " + where +
        (cell ? " (cell model, delay " + std::to_string(delay) + " ms)" : ""));
    say("  try: quelvoctl --type " + server.kind + " --address " + where + " status");
    // The faults have been on since before serving began; they are logged here so that their lines
    // follow the address.
    for (const std::string& fault : faults) sayAt("fault " + fault + " on" + faultDetail(server, fault));
    if (faultAfter > 0 || faultCount > 0) {
        // Requests are counted from 1: --fault-after 2 with --fault-count 3 gives "from request 3
        // to request 5", and without a count "from request 3 on".
        sayAt("faults apply from request " + std::to_string(faultAfter + 1) +
              (faultCount > 0 ? " to request " + std::to_string(faultAfter + faultCount) : std::string(" on")));
    }
    // Control lines from standard input; the reader is left behind at exit. It
    // starts before the address is published, so that the first hosts' threads
    // cannot take the last one the system allows.
    try {
        std::thread control([&server] {
            std::string line;
            while (!stopRequested && std::getline(std::cin, line)) handleControlLine(server, line);
        });
        // Not joined, because getline may block for good and would hold up the exit.
        control.detach();
    } catch (const std::exception& e) {
        // Failing to get this thread is not fatal; the PLC is served without control lines.
        sayAt(std::string("no thread for standard input (") + e.what() + "): its control lines are not read");
    }
    if (!portFile.empty()) {
        // Written under another name and renamed once closed, so a script waiting for FILE does
        // not find it empty or half written.
        std::ofstream out(portFile + ".tmp");
        out << (pty || !serial.empty() ? server.simulator->devicePath() : std::to_string(server.simulator->port()))
            << "\n";
        out.close();
        std::rename((portFile + ".tmp").c_str(), portFile.c_str());
    }

    // From here a signal ends the wait below instead of the process, so the stops after it are
    // carried out.
    signal(SIGINT, requestStop);
    signal(SIGTERM, requestStop);
    while (!stopRequested) peer::sleepMs(50);

    // The model goes first, since it works on memory that belongs to the simulator.
    if (model) model->stop();
    server.simulator->stop();
    say("plcsim " + server.kind + " stopped");
    // std::_Exit runs no destructors and flushes no streams, so anything left in std::cout must go
    // out here.
    std::cout.flush();
    // The control thread may still be blocked reading standard input.
    std::_Exit(0);
}

}  // namespace

// Exit status: 0 after help or a requested stop, 1 when serving fails or an exception arrives
// here, 2 for a usage error.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // No thread or no memory at start: said plainly, not an abort.
        std::cerr << "plcsim: " << e.what() << std::endl;
        return 1;
    }
}
