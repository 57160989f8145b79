// What a quelvoctl command is: one row with its name, the usage text of its
// arguments, its help, and what checks the arguments and makes the action.
// The row serves the command line, --help and the page alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cell_kinds.h"
#include "tool_context.h"

// The options every command may be given before or after it.
struct GlobalOptions {
    std::string typeText, address, labelsPath, format;
    bool help = false, version = false, json = false, verbose = false;
};

// A command with its arguments checked.
struct Invocation {
    // The command line's: prints the result, gives the exit code. Left empty,
    // it is the exchange below, reported.
    std::function<int(ToolContext&)> run;
    // One exchange with the PLC, for the page (and for run when that is
    // empty); value receives what it reads when readsValue.
    std::function<PlcResult(const ToolContext&, int32_t* value)> exchange;
    bool readsValue = false;
};

// What a row's parser is given.
struct CommandCall {
    const CellKind& kind;
    const std::vector<std::string>& args;
    const GlobalOptions& globals;
};

// The options a command takes besides --type and --address.
enum CommandOption { TAKES_JSON = 1, TAKES_LABELS = 2, TAKES_FORMAT = 4 };

// A field of a page command's JSON body, which becomes the next argument.
struct PageField {
    const char* name;
    bool isSwitch;  // 0 or 1; otherwise any integer, which the row checks
};

// How the page sends a row: its data-command name, with fixed arguments
// (test-mode-on: test-mode on) or with arguments from its body's fields.
struct PageForm {
    std::string name;
    std::vector<std::string> fixedArgs;
    std::vector<PageField> fields;
    // The timeline's text; %1 and %2 stand for the fields' values.
    std::string label;
    // A button of the page's command panel, offered in /api/config with this
    // help; empty for the M bit and D register panel, which the page builds itself.
    std::string buttonHelp;
};

// What runs a command that opens no cell of the command line's.
typedef std::function<int(const QuelvoLibrary* lib)> AloneRun;

struct Command {
    std::string name;
    std::string arguments;  // "BIT 0|1", as --help writes it
    std::string help;
    std::string details;  // more lines for COMMAND --help
    int options;          // CommandOption bits
    // False with one line saying what is wrong.
    std::function<bool(const CommandCall& call, Invocation* invocation, std::string* problem)> parse;
    std::vector<PageForm> page;
    // For a command that may run without --type and --address (bridge --cells):
    // false when these arguments need them after all; otherwise true, with
    // *run set or with one line in *problem.
    std::function<bool(const std::vector<std::string>& args, const GlobalOptions& globals, AloneRun* run,
                       std::string* problem)>
        alone = nullptr;
};

// Checks the options the command is given against those it takes, then its
// arguments; fills in run. False with one line saying what is wrong.
bool parseCommand(const Command& row, const CommandCall& call, Invocation* out, std::string* problem);
// "--name": an option, not an argument.
bool isOption(const std::string& arg);
// Text wrapped at 80 columns, as the help's paragraphs are written.
std::string wrappedText(const std::string& text);
