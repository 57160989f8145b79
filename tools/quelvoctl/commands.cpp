// quelvoctl's command table: the cell's rows, then the commands of the tool's
// own.
#include "commands.h"

#include <algorithm>

#include "bridge.h"
#include "cell_command_rows.h"
#include "cell_vocabulary.h"
#include "fleet.h"
#include "serve.h"
#include "wait_flag.h"
#include "watch.h"

namespace {

// Builds the list of commands that are looked up by name, and turns the arguments of the tool's
// own commands into something to run. parseWatch, parseServe and parseBridge fill an options
// struct and store in run a lambda with its own copy, since the struct ends with the parser; on
// bad input they return false with one line in *problem. bridge and fleet also have an alone
// function, for running without a cell from the command line. findCommand() and closestCommand()
// both search the one table.
bool parseWatch(const CommandCall& in, Invocation* out, std::string* problem) {
    WatchOptions options;
    const std::vector<std::string>& args = in.args;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool hasValue = i + 1 < args.size();
        if (arg == "--interval") {
            // hasValue is tested first, so args[i + 1] is never read past the end. --interval 9 is
            // refused with the value quoted; a last --interval is refused without one.
            if (!hasValue || !parseInteger(args[i + 1], 10, 3600000, &options.interval)) {
                *problem = "watch: --interval needs 10..3600000 ms" +
                           (hasValue ? ", not '" + args[i + 1] + "'" : std::string());
                return false;
            }
            // Steps over the value, which the next pass would otherwise take for a stray argument.
            ++i;
        } else if (arg == "--count") {
            if (!hasValue || !parseInteger(args[i + 1], 1, 1000000000, &options.count)) {
                *problem = "watch: --count needs 1..1000000000 polls" +
                           (hasValue ? ", not '" + args[i + 1] + "'" : std::string());
                return false;
            }
            ++i;
        } else if (arg == "--reopen") {
            options.reopen = true;
        } else if (arg == "--reopen-max") {
            if (!hasValue ||
                !parseInteger(args[i + 1], kFirstReopenWaitMs, kLongestReopenMaxMs, &options.reopenMaxMs)) {
                *problem = std::string("watch: --reopen-max needs ") + kReopenMaxRange + " ms" +
                           (hasValue ? ", not '" + args[i + 1] + "'" : std::string());
                return false;
            }
            ++i;
        } else {
            *problem =
                isOption(arg) ? "watch: unknown option '" + arg + "'" : "watch takes options only, not '" + arg + "'";
            return false;
        }
    }
    out->run = [options](ToolContext& ctx) { return watch(ctx, options); };
    return true;
}

bool parseServe(const CommandCall& in, Invocation* out, std::string* problem) {
    ServeOptions options;
    // A copy, because --labels was taken out as a global option and is put back here for
    // parseServeOptions(), which reads it like any other argument.
    std::vector<std::string> args = in.args;
    if (!in.globals.labelsPath.empty()) {
        args.push_back("--labels");
        args.push_back(in.globals.labelsPath);
    }
    if (!parseServeOptions(args, &options, problem)) return false;
    out->run = [options](ToolContext& ctx) { return serve(ctx, options); };
    return true;
}

// bridge's arguments with --labels, which names the flags in its status.
bool readBridgeOptions(const std::vector<std::string>& args, const GlobalOptions& globals, BridgeOptions* options,
                       std::string* problem) {
    // The defaults go in first and the file is laid over them, so a file that names only status3
    // leaves the other flags with the cell's names.
    options->labels = defaultFlagLabels();
    if (!globals.labelsPath.empty() && !readFlagLabels(globals.labelsPath, &options->labels, problem)) return false;
    // Only this parser's problems get the bridge prefix below; a labels file problem is passed on
    // as readFlagLabels() wrote it.
    if (parseBridgeOptions(args, options, problem)) return true;
    *problem = "bridge: " + *problem;
    return false;
}

bool parseBridge(const CommandCall& in, Invocation* out, std::string* problem) {
    BridgeOptions options;
    if (!readBridgeOptions(in.args, in.globals, &options, problem)) return false;
    // This path bridges the one cell that the command line opened, so a file of cells contradicts
    // it. bridgeAlone() is the way in for --cells.
    if (!options.cellsFile.empty()) {
        *problem = "bridge: --cells names the cells' types and addresses; give no --type or --address";
        return false;
    }
    out->run = [options](ToolContext& ctx) { return bridgeCell(ctx, options); };
    return true;
}

// Gives three outcomes: false without --cells, so that the command needs a cell; true with
// *problem set when the arguments are refused; true with *run set when they are good. A caller has
// to look at *problem before it uses *run.
bool bridgeAlone(const std::vector<std::string>& args, const GlobalOptions& globals, AloneRun* run,
                 std::string* problem) {
    bool cells = false;
    for (const std::string& arg : args) cells = cells || arg == "--cells";
    if (!cells) return false;
    if (!globals.typeText.empty() || !globals.address.empty()) {
        *problem = "bridge: --cells names the cells' types and addresses; give no --type or --address";
        return true;
    }
    // parseCommand() does not call alone, so its check against the row's option bits does not
    // cover this path. Options that bridge lacks are refused here instead.
    if (!globals.format.empty() || globals.json) {
        *problem = "bridge takes neither --format nor --json";
        return true;
    }
    BridgeOptions options;
    if (!readBridgeOptions(args, globals, &options, problem)) return true;
    *run = [options](const QuelvoLibrary* lib) { return bridgeCells(lib, options); };
    return true;
}

// fleet watches the broker, not a cell: it never takes --type or --address.
bool parseFleet(const CommandCall&, Invocation*, std::string* problem) {
    *problem = "fleet watches the line on the broker; give no --type or --address";
    return false;
}

// Returns false when --type or --address is given, which leaves the refusal to parseFleet(), whose
// one task is that message. Otherwise it returns true, with either *run or *problem set.
bool fleetAlone(const std::vector<std::string>& args, const GlobalOptions& globals, AloneRun* run,
                std::string* problem) {
    if (!globals.typeText.empty() || !globals.address.empty()) return false;
    if (!globals.format.empty() || globals.json || !globals.labelsPath.empty()) {
        *problem = "fleet takes none of --format, --json and --labels";
        return true;
    }
    FleetOptions options;
    if (!parseFleetOptions(args, &options, problem)) return true;
    *run = [options](const QuelvoLibrary*) { return fleet(options); };
    return true;
}

const char* const kWatchDetails =
    "  --interval MS  time between two polls (default 500, 10..3600000)\n"
    "  --count N      stop after N polls (default: until Ctrl-C)\n"
    "  --json         one JSON object a line: time, flags, changes\n"
    "  --reopen       when the link is lost (PLC_DISCONNECTED, or three PLC_TIMEOUT\n"
    "                 in a row), close the cell and open it again: at once, then\n"
    "                 after 500 ms, 1 s, 2 s ... up to 5 s between attempts, told on\n"
    "                 standard error (once a minute once the wait stops growing).\n"
    "                 Without it, watch ends at PLC_DISCONNECTED with exit code 1\n"
    "  --reopen-max MS  the longest wait between two attempts (default 5000,\n"
    "                 500..3600000)\n";
std::vector<Command> buildTable() {
    // The cell's rows come first and the tool's own follow. This order is the order of --help, and
    // it also settles ties in closestCommand().
    std::vector<Command> rows = cellCommandRows();
    rows.push_back({"wait",
                    "FLAG=VALUE [--timeout MS] [--labels FILE]",
                    "wait until a status flag has a value (exit 0; 1 on time-out)",
                    kWaitFlagDetails,
                    TAKES_LABELS,
                    parseWaitFlag,
                    {}});
    rows.push_back({"watch",
                    "[--interval MS] [--count N] [--reopen [--reopen-max MS]] [--labels FILE] [--json]",
                    "poll the status and print what changed, until Ctrl-C",
                    kWatchDetails,
                    TAKES_JSON | TAKES_LABELS,
                    parseWatch,
                    {}});
    rows.push_back(
        {"serve",
         "[--listen HOST:PORT] [--interval MS] [--labels FILE] [--read-only] [--token TOKEN|--token-file FILE]",
         "serve the cell's live page over HTTP, until Ctrl-C",
         kServeHelp,
         TAKES_LABELS,
         parseServe,
         {}});
    // The last member, alone, is filled for bridge and fleet only; the other rows added here leave
    // it null, so it must be tested before it is called.
    rows.push_back({"bridge",
                    "--broker URL --cell NAME|--cells FILE [--topic-prefix P] [--user U --password-file F] "
                    "[--cafile F] [--interval MS] [--read-only]",
                    "put the cell (or a line of cells) on an MQTT broker, until Ctrl-C",
                    std::string(kBrokerOptionsHelp) + kBridgeHelp,
                    TAKES_LABELS,
                    parseBridge,
                    {},
                    bridgeAlone});
    rows.push_back({"fleet",
                    "--broker URL [--listen HOST:PORT] [--topic-prefix P] [--user U --password-file F] [--cafile F]",
                    "serve one read-only page for the whole line on the broker, until Ctrl-C",
                    kFleetHelp,
                    0,
                    parseFleet,
                    {},
                    fleetAlone});
    return rows;
}

}  // namespace

// The local static is built once, on the first call, even when several threads make that call
// together. Nothing changes it afterwards, so references and pointers to its rows stay valid until
// the process ends.
const std::vector<Command>& commandTable() {
    static const std::vector<Command> rows = buildTable();
    return rows;
}

// Matches the whole name exactly, capitals included; null when there is no such row. The pointer
// belongs to the table and must not be deleted.
const Command* findCommand(const std::string& name) {
    for (const Command& row : commandTable()) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

namespace {

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i letters of a into the first j of b. The extra row
    // and column stand for the empty text: i deletions or j insertions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            d[i][j] = std::min(std::min(d[i - 1][j] + 1, d[i][j - 1] + 1), replace);
            // Two crossed neighbours cost one edit instead of two replacements: wtach becomes
            // watch at distance 1. A swapped pair is not edited again afterwards, so ca to abc
            // costs 3, not 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

// The allowance grows with the length typed: under 3 letters 0, from 3 to 5 letters 1, from 6
// letters 2. So wtach (5 letters, distance 1) finds watch, while a two-letter slip finds nothing.
std::string closestCommand(const std::string& name) {
    // Near enough: a slip of a key or two, never most of a short word.
    size_t allowed = std::min<size_t>(2, name.size() / 3);
    std::string closest;
    // Starts one above the allowance, so the strict comparison below accepts a distance equal to
    // it. Later, the same comparison keeps the earlier row when two are equally near.
    size_t best = allowed + 1;
    for (const Command& row : commandTable()) {
        size_t distance = editDistance(name, row.name);
        if (distance < best) {
            best = distance;
            closest = row.name;
        }
    }
    return closest;
}
