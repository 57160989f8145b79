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
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cell_model.h"
#include "clock_text.h"
#include "command_line.h"
#include "peer_net.h"
#include "plc_kind.h"
#include "simulator.h"

namespace {

using plcsim::findPlcKind;
using plcsim::parseNumber;
using plcsim::PlcKind;
using plcsim::plcKindNames;
using plcsim::Request;
using plcsim::Server;
using plcsim::usage;

volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line << std::endl;
}

// The baud rate a host names with a serial line; a pty ignores it.
const char* const kBaudSuffix = ":9600";

// The time is read under the output lock: localtime() keeps its result in
// one buffer for the whole process.
void sayAt(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << clockText() << "  " << line << std::endl;
}

void handleControlLine(Server& server, const std::string& line) {
    std::istringstream in(line);
    std::string word, a, b;
    in >> word >> a >> b;
    long n = 0, v = 0;
    if (word.empty()) return;
    if (word == "quit" || word == "exit") {
        stopRequested = 1;
    } else if (word == "help") {
        say(usage());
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
        server.simulator->memory().setReg(static_cast<int>(n), static_cast<uint16_t>(v));
        say("D" + a + " = " + b);
    } else if (word == "get-d" && parseNumber(a, 10, 0, 65535, &n)) {
        say("D" + a + " = " + std::to_string(server.simulator->memory().reg(static_cast<int>(n))));
    } else if (word == "status" && server.kind->setStatusWord && parseNumber(a, 16, 0, 0xFFFF, &v)) {
        server.kind->setStatusWord(server.simulator->protocol(), static_cast<uint16_t>(v));
        say("status = " + a);
    } else {
        say("? " + line + " (try help)");
    }
}

int usageError(const std::string& message) {
    std::cerr << "plcsim: " << message << "\ntry 'plcsim --help'" << std::endl;
    return 2;
}

// Serves where asked; the address to give the host, or "" when it cannot.
std::string startServing(plcsim::Simulator& sim, const Request& request, uint16_t port) {
    if (request.pty) return sim.startPty() ? sim.devicePath() + kBaudSuffix : "";
    if (!request.serial.empty()) return sim.startSerial(request.serial) ? request.serial + kBaudSuffix : "";
    return sim.startTcp(port) ? sim.address() : "";
}

// Control lines from standard input; the reader is left behind at exit. It
// starts before the address is published, so that the first hosts' threads
// cannot take the last one the system allows.
void startControlReader(Server& server) {
    try {
        std::thread control([&server] {
            std::string line;
            while (!stopRequested && std::getline(std::cin, line)) handleControlLine(server, line);
        });
        control.detach();
    } catch (const std::exception& e) {
        sayAt(std::string("no thread for standard input (") + e.what() + "): its control lines are not read");
    }
}

void writePortFile(const plcsim::Simulator& sim, const Request& request) {
    std::ofstream out(request.portFile + ".tmp");
    out << (request.pty || !request.serial.empty() ? sim.devicePath() : std::to_string(sim.port())) << "\n";
    out.close();
    std::rename((request.portFile + ".tmp").c_str(), request.portFile.c_str());
}

int run(int argc, char** argv) {
    if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << usage() << plcsim::CellModel::describe();
        return 0;
    }
    std::string kinds = plcKindNames(", ", " or ");
    if (argc < 2) return usageError("no PLC kind given (" + kinds + ")");
    Server server;
    server.kind = findPlcKind(argv[1]);
    if (!server.kind) return usageError("unknown PLC kind '" + std::string(argv[1]) + "' (" + kinds + ")");
    server.simulator.reset(new plcsim::Simulator(server.kind->makeProtocol()));
    Request request;
    std::string problem;
    if (!parseOptions(argc, argv, server, &request, &problem)) return usageError(problem);
    if (request.help) {
        std::cout << usage() << plcsim::CellModel::describe();
        return 0;
    }
    if (!setUp(server, request, &problem)) return usageError(problem);
    plcsim::Simulator& sim = *server.simulator;
    if (!request.quiet) sim.setTraceSink([](const std::string& line) { sayAt(line); });
    sim.setEventSink([](const std::string& line) { sayAt(line); });

    peer::startNetworking();
    std::string where = startServing(sim, request, static_cast<uint16_t>(server.numbers["--port"]));
    if (where.empty()) {
        std::cerr << "plcsim: cannot serve "
                  << (request.pty              ? "a pseudo-terminal"
                      : request.serial.empty() ? "the port"
                                               : request.serial)
                  << std::endl;
        return 1;
    }

    long delay = server.numbers["--delay"];
    std::unique_ptr<plcsim::CellModel> model;
    if (request.cell) {
        const PlcKind* kind = server.kind;
        plcsim::Protocol* protocol = &sim.protocol();
        model.reset(new plcsim::CellModel(
            sim.memory(), kind->setStatusWord ? plcsim::CellModel::STATUS_IN_WORD : plcsim::CellModel::STATUS_IN_M_BITS,
            static_cast<int>(delay), [kind, protocol](uint16_t word) {
                if (kind->setStatusWord) kind->setStatusWord(*protocol, word);
            }));
        model->start();
    }
    std::string kindName = server.kind->name;
    say("plcsim " + kindName + " serving " + where +
        (request.cell ? " (cell model, delay " + std::to_string(delay) + " ms)" : ""));
    say("  try: quelvoctl --type " + kindName + " --address " + where + " status");
    for (const std::string& fault : request.faults) sayAt("fault " + fault + " on" + faultDetail(server, fault));
    long faultAfter = server.numbers["--fault-after"], faultCount = server.numbers["--fault-count"];
    if (faultAfter > 0 || faultCount > 0) {
        sayAt("faults apply from request " + std::to_string(faultAfter + 1) +
              (faultCount > 0 ? " to request " + std::to_string(faultAfter + faultCount) : std::string(" on")));
    }
    startControlReader(server);
    if (!request.portFile.empty()) writePortFile(sim, request);

    signal(SIGINT, requestStop);
    signal(SIGTERM, requestStop);
    while (!stopRequested) peer::sleepMs(50);

    if (model) model->stop();
    sim.stop();
    say("plcsim " + kindName + " stopped");
    std::cout.flush();
    // The control thread may still be blocked reading standard input.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // No thread or no memory at start: said plainly, not an abort.
        std::cerr << "plcsim: " << e.what() << std::endl;
        return 1;
    }
}
