// quelvoctl bridge: each cell gets its own PLC link and worker, so one slow
// PLC holds up no other, and its own broker connection, whose will tells the
// cell offline should the process die.
#include "bridge.h"

#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "cell_vocabulary.h"
#include "command_row.h"
#include "host_address.h"
#include "plc_worker.h"
#include "result_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace {

// More cells than this in one process is a mistake in the file, not a line.
const size_t kMaxCells = 2000;
// How long a stop waits for each cell's exchange with its PLC to end.
const auto kStopWait = std::chrono::milliseconds(2000);
// The main thread looks at stopRequested this often, so a Ctrl-C is noticed within about 50 ms.
const auto kStopPoll = std::chrono::milliseconds(50);

// Set by the signal or console handler and read by the wait loop of runBridges. Nothing sets it
// back to false, so one process runs its bridges once.
std::atomic<bool> stopRequested{false};

#ifdef _WIN32
// Windows calls this on a thread of its own, hence the atomic flag. TRUE says the event is
// handled, so a plain Ctrl-C does not end the process before the workers and bridges have been
// stopped.
BOOL WINAPI onConsoleEvent(DWORD type) {
    stopRequested = true;
    // On a close, log-off or shutdown Windows ends the process once this
    // returns: it waits, and the bridge's own exit ends it first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(10000);
    return TRUE;
}
#else
// A signal can land in the middle of any call, so the handler sets the flag and leaves printing
// and stopping to the main thread.
void onSignal(int) { stopRequested = true; }
#endif

void catchStop() {
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
#endif
}

// One cell of the bridge: its link (ctx), its worker and its broker connection.
struct BridgedCell {
    // The worker works on this ctx and may change its handle and cellOpen, so it has to stay at
    // one address while the worker lives. Members are destroyed from the last up: the worker goes
    // before the bridge its events point to.
    ToolContext ctx;
    std::unique_ptr<CellBridge> bridge;
    std::unique_ptr<PlcWorker> worker;
};

// The events hold a plain pointer to the bridge, which must therefore outlive the worker. The
// second value of a status read is dropped, since the bridge takes just the result and the status.
PlcWorkerEvents bridgeEvents(CellBridge* bridge) {
    PlcWorkerEvents events;
    events.statusRead = [bridge](PlcResult result, double, const PlcStatus& status) {
        bridge->statusRead(result, status);
    };
    events.linkChanged = [bridge](const LinkState& state) { bridge->linkChanged(state); };
    return events;
}

// Connects every cell to the broker first: a broker that cannot be reached
// or that refuses the user stops the bridge before any PLC hears from it.
int runBridges(std::vector<std::unique_ptr<BridgedCell>>& cells, const BridgeOptions& options,
               const std::function<bool(BridgedCell& cell)>& open) {
    for (auto& cell : cells) {
        std::string problem;
        if (!cell->bridge->connect(&problem)) {
            fprintf(stderr, "quelvoctl: bridge: %s\n", problem.c_str());
            return kExitPlcFailure;
        }
    }
    // Installed once every broker connection has been tried: until here a Ctrl-C ends the process
    // in the default way, with no worker to wait for.
    catchStop();
    PlcWorkerOptions workerOptions;
    workerOptions.intervalMs = options.intervalMs;
    workerOptions.tool = "bridge";
    // The order within a cell matters: open fills ctx before the worker is built on it, and the
    // bridge gets its worker before that worker starts. Cells are opened one after another, and no
    // worker runs until the last one is ready.
    for (auto& cell : cells) {
        open(*cell);
        cell->worker.reset(new PlcWorker(cell->ctx, workerOptions, bridgeEvents(cell->bridge.get())));
        cell->bridge->attach(cell->worker.get());
    }
    for (auto& cell : cells) cell->worker->start();
    // A single cell is shown by its own topic, such as quelvo/press1; several are shown as
    // quelvo/NAME.
    fprintf(stderr, "quelvoctl: bridge: %zu cell%s on the broker at %s under %s/%s; Ctrl-C stops\n", cells.size(),
            cells.size() == 1 ? "" : "s", options.broker.url.c_str(), options.prefix.c_str(),
            cells.size() == 1 ? cells[0]->bridge->name().c_str() : "NAME");
    while (!stopRequested) std::this_thread::sleep_for(kStopPoll);
    int code = kExitOk;
    // Cells stop one after another, each waiting up to kStopWait, so three stuck PLCs can take
    // about 6 seconds. A worker that does not end in time changes the exit code, but the remaining
    // cells are still stopped. The worker stops before its bridge, which its events call.
    for (auto& cell : cells) {
        if (!cell->worker->stop(kStopWait)) {
            fprintf(stderr, "quelvoctl: bridge: %s: the PLC kept an exchange open past the stop\n",
                    cell->bridge->name().c_str());
            code = kExitPlcFailure;
        }
        cell->bridge->stop();
    }
    return code;
}

// Builds a cell with its broker side alone; the caller fills ctx, and runBridges makes the worker.
// The cell is on the heap so that references to it hold while the vector of cells grows.
std::unique_ptr<BridgedCell> bridgedCell(const BridgeOptions& options, const std::string& name, const CellKind& kind) {
    std::unique_ptr<BridgedCell> cell(new BridgedCell());
    cell->bridge.reset(new CellBridge(options.broker, cellBridgeOptions(options, name), kind));
    return cell;
}

}  // namespace

const char* const kBridgeHelp =
    "  --cell NAME           the cell's name on the broker (1..64 of A-Z a-z 0-9 - _ .),\n"
    "                        for the cell of --type and --address\n"
    "  --cells FILE          instead: a line of cells from one process, a JSON list of\n"
    "                        {\"name\": ..., \"type\": ..., \"address\": ...}; no --type or --address\n"
    "  --topic-prefix P      the topics' first levels (default quelvo): P/NAME/status, P/NAME/link,\n"
    "                        P/NAME/command, P/NAME/result\n"
    "  --interval MS         time between two status reads of each cell (default 200, 20..60000)\n"
    "  --read-only           refuse every command with a result that says so\n"
    "  Status and link are retained and current again after a restarted broker; the\n"
    "  broker's will sets link offline when the bridge dies. docs/mqtt.md has the payloads.\n";

CellBridgeOptions cellBridgeOptions(const BridgeOptions& options, const std::string& name) {
    CellBridgeOptions out;
    out.prefix = options.prefix;
    out.name = name;
    out.labels = options.labels;
    out.readOnly = options.readOnly;
    return out;
}

// True means the argument was one of these options, even if it was wrong: the caller has to look
// at problem to tell. On success *i is left on the value, so for "--cell press1" at 0 it ends at 1
// and the caller's own ++i goes on to 2.
bool takeBridgeOption(const std::vector<std::string>& args, size_t* i, BridgeOptions* options, std::string* problem) {
    if (takeBrokerOption(args, i, &options->broker, problem)) return true;
    const std::string& arg = args[*i];
    std::string* value = nullptr;
    if (arg == "--cell") value = &options->cellName;
    if (arg == "--topic-prefix") value = &options->prefix;
    if (!value) return false;
    if (*i + 1 >= args.size()) {
        *problem = arg + " needs a value";
        return true;
    }
    *value = args[++*i];
    return true;
}

// Checks what can be judged only once all arguments are read. With manyCells the cells file is
// read here too, so a mistake in it shows before any connection is tried.
bool finishBridgeOptions(BridgeOptions* options, bool manyCells, std::string* problem) {
    if (!validTopicPrefix(options->prefix)) {
        *problem = "--topic-prefix needs levels of A-Z a-z 0-9 - _ . joined by '/'";
        return false;
    }
    if (manyCells) {
        if (!options->cellName.empty() || options->cellsFile.empty()) {
            *problem = "give bridge one of --cell NAME and --cells FILE";
            return false;
        }
        if (!readCellsFile(options->cellsFile, &options->cells, problem)) return false;
    } else if (!validCellName(options->cellName)) {
        *problem = options->cellName.empty() ? "--cell NAME is missing"
                                             : "--cell needs 1..64 of A-Z a-z 0-9 - _ . (one level of a topic)";
        return false;
    }
    return finishBrokerOptions(&options->broker, problem);
}

bool parseBridgeOptions(const std::vector<std::string>& args, BridgeOptions* options, std::string* problem) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (takeBridgeOption(args, &i, options, problem)) {
            // problem has to be empty when parsing starts, because text in it is the one sign that
            // a recognised option failed.
            if (!problem->empty()) return false;
            continue;
        }
        const std::string& arg = args[i];
        bool hasValue = i + 1 < args.size();
        // An option that is last and lacks its value fails this test and falls through to the
        // final branch, which words the error.
        if (arg == "--cells" && hasValue) {
            options->cellsFile = args[++i];
        } else if (arg == "--interval" && hasValue) {
            if (!parseInteger(args[++i], 20, 60000, &options->intervalMs)) {
                *problem = "--interval needs 20..60000 ms";
                return false;
            }
        } else if (arg == "--read-only") {
            options->readOnly = true;
        } else {
            *problem = isOption(arg) && !hasValue && arg != "--read-only" ? arg + " needs a value"
                                                                          : "bad argument '" + arg + "'";
            return false;
        }
    }
    // A given --cells file is what selects many cells; finishBridgeOptions then refuses a --cell
    // beside it.
    return finishBridgeOptions(options, !options->cellsFile.empty(), problem);
}

// Stops at the first bad entry and names it, counting from 1. Cells before it have already been
// appended to *cells by then, so the list is of use only after true.
bool readCellsFile(const std::string& path, std::vector<BridgeCell>* cells, std::string* problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *problem = "cannot read the cells file " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // With false as the last argument the parser throws nothing: bad JSON comes back as a
    // discarded value, tested next.
    Json list = Json::parse(text.str(), nullptr, false);
    if (list.is_discarded() || !list.is_array() || list.empty() || list.size() > kMaxCells) {
        *problem = "the cells file " + path + " is not a JSON list of 1.." + std::to_string(kMaxCells) +
                   " {\"name\", \"type\", \"address\"}";
        return false;
    }
    std::set<std::string> names;
    for (size_t i = 0; i < list.size(); ++i) {
        const Json& item = list[i];
        std::string where = "cell " + std::to_string(i + 1) + " of " + path;
        // Exactly three members, with the three names required below, means that an extra or
        // misspelled one is refused and not ignored.
        bool shaped = item.is_object() && item.size() == 3;
        for (const char* field : {"name", "type", "address"}) {
            // The && order matters: indexing a const object by a name it lacks is undefined, so
            // contains comes first.
            shaped = shaped && item.contains(field) && item[field].is_string();
        }
        if (!shaped) {
            *problem = where + " is not {\"name\": TEXT, \"type\": TEXT, \"address\": TEXT}";
            return false;
        }
        BridgeCell cell;
        cell.name = item["name"].get<std::string>();
        cell.address = item["address"].get<std::string>();
        cell.kind = findCellKind(item["type"].get<std::string>());
        if (!validCellName(cell.name)) {
            *problem = where + ": the name needs 1..64 of A-Z a-z 0-9 - _ .";
            return false;
        }
        // Names are compared exactly, so Press1 and press1 are two cells. A repeated name would
        // put two PLCs on the same topics.
        if (!names.insert(cell.name).second) {
            *problem = where + ": the name " + cell.name + " is there twice";
            return false;
        }
        // Has to come before checkAddress, which is given *cell.kind.
        if (!cell.kind) {
            *problem = where + ": unknown type (" + cellKindNames(", ", " or ") + ")";
            return false;
        }
        std::string bad = checkAddress(*cell.kind, cell.address);
        if (!bad.empty()) {
            *problem = where + ": " + bad;
            return false;
        }
        cells->push_back(cell);
    }
    return true;
}

// Bridges the one cell whose link the caller holds in ctx, so the open step passed to runBridges
// has nothing to do.
int bridgeCell(ToolContext& ctx, const BridgeOptions& options) {
    std::vector<std::unique_ptr<BridgedCell>> cells;
    cells.push_back(bridgedCell(options, options.cellName, *ctx.kind));
    BridgedCell& cell = *cells.back();
    // A copy, handle included: from here until runBridges returns, the cell's ctx is the current
    // one and the caller's may be out of date.
    cell.ctx = ctx;
    int code = runBridges(cells, options, [](BridgedCell&) { return true; });
    // The worker may have opened the link again: the caller closes what is open now.
    ctx.handle = cell.ctx.handle;
    ctx.cellOpen = cell.ctx.cellOpen;
    return code;
}

// Bridges every cell of the file, and unlike bridgeCell opens and closes the links itself.
int bridgeCells(const QuelvoLibrary* lib, const BridgeOptions& options) {
#ifndef _WIN32
    // Each cell holds four descriptors (its PLC link, its broker connection
    // and the client's wake-up pair): a long line needs more than the usual
    // soft limit of 1024.
    struct rlimit limit;
    // Raising the soft limit up to the hard one needs no privilege. 300 cells take about 1200
    // descriptors, already past 1024. If it cannot be raised, the bridge goes on with the limit it
    // has.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
    std::vector<std::unique_ptr<BridgedCell>> cells;
    for (const BridgeCell& c : options.cells) {
        // The library opens IPv4 addresses alone: a host name is resolved once, here.
        std::string address, problem;
        // One name that cannot be resolved ends the whole run here, before any broker or PLC is
        // contacted.
        if (!libraryAddress(*c.kind, c.address, &address, &problem)) {
            fprintf(stderr, "quelvoctl: bridge: %s: %s\n", c.name.c_str(), problem.c_str());
            return kExitPlcFailure;
        }
        cells.push_back(bridgedCell(options, c.name, *c.kind));
        ToolContext& ctx = cells.back()->ctx;
        ctx.lib = lib;
        ctx.kind = c.kind;
        ctx.address = address;
        ctx.json = false;
        ctx.labels = options.labels;
    }
    int code = runBridges(cells, options, [lib](BridgedCell& cell) {
        // A cell whose PLC does not answer yet starts down: its worker opens it by the reconnect policy.
        PlcResult opened = lib->quelvoPlc_open(&cell.ctx.handle, cell.ctx.kind->type, cell.ctx.address.c_str());
        // A failed open is reported but does not stop the other cells.
        cell.ctx.cellOpen = opened == PLC_OK;
        if (opened != PLC_OK) {
            fprintf(stderr, "quelvoctl: bridge: %s: cannot open %s yet (%s); trying again\n",
                    cell.bridge->name().c_str(), cell.ctx.address.c_str(), resultName(opened));
        }
        return opened == PLC_OK;
    });
    // cellOpen is read as the worker left it, not as the first open did: a link may have been
    // opened since.
    for (auto& cell : cells) {
        if (cell->ctx.cellOpen) lib->quelvoPlc_close(cell->ctx.handle);
    }
    return code;
}
