// What every row's call goes through: the options it takes, then its own parser.
#include "command_row.h"

#include "result_text.h"

// Lays out help text and checks a command line before anything runs. parseCommand() first refuses
// a global option that the row's option bits lack, then lets the row's own parser read the
// arguments, and last supplies a run for rows that gave only an exchange. wrappedText() and
// isOption() are helpers without state.
std::string wrappedText(const std::string& text) {
    std::string out, line, word;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ' ') {
            word += text[i];
            continue;
        }
        if (word.empty()) continue;
        // The 1 is the joining blank: 75 bytes plus a 5-byte word make 81, so the word starts a
        // new line. A word over 80 bytes is never split.
        if (!line.empty() && line.size() + 1 + word.size() > 80) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        word.clear();
    }
    return line.empty() ? out : out + line + "\n";
}

bool isOption(const std::string& arg) { return arg.size() > 2 && arg.compare(0, 2, "--") == 0; }

bool parseCommand(const Command& row, const CommandCall& call, Invocation* out, std::string* problem) {
    if (call.globals.json && !(row.options & TAKES_JSON)) {
        *problem = "--json is for status, get-m, get-d and watch";
        return false;
    }
    if (!call.globals.labelsPath.empty() && !(row.options & TAKES_LABELS)) {
        *problem = "--labels is for status, wait, watch and serve";
        return false;
    }
    if (!call.globals.format.empty() && !(row.options & TAKES_FORMAT)) {
        *problem = "--format is for get-d";
        return false;
    }
    if (!row.parse(call, out, problem)) return false;
    if (!out->run) {
        // Copied out so that the lambda does not depend on *out, which may be moved or gone when
        // run is called.
        auto exchange = out->exchange;
        out->run = [exchange](ToolContext& ctx) { return reportResult(exchange(ctx, nullptr)); };
    }
    return true;
}
