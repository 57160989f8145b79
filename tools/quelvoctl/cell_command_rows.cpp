// The cell's rows of quelvoctl's command table.
#include "cell_command_rows.h"

#include <stdio.h>
#include <string.h>

#include "cell_vocabulary.h"
#include "json_text.h"
#include "result_text.h"

namespace {

enum RegisterFormat { FORMAT_DEC, FORMAT_HEX, FORMAT_BIN };

// Decimal keeps the sign, while hexadecimal and binary show the low 16 bits: -1 gives "-1",
// "0xFFFF" or "0b" and sixteen ones.
std::string registerText(int32_t value, RegisterFormat format) {
    unsigned word = static_cast<unsigned>(value) & 0xFFFFu;
    if (format == FORMAT_DEC) return std::to_string(value);
    char text[24];
    if (format == FORMAT_HEX) {
        snprintf(text, sizeof text, "0x%04X", word);
        return text;
    }
    std::string bits = "0b";
    // Runs from bit 15 down, so the highest bit is written first and leading zeros stay: 4242
    // gives 0b0001000010010010.
    for (int b = 15; b >= 0; --b) bits += (word >> b) & 1 ? '1' : '0';
    return bits;
}

// A note for a value that the kind's program never receives.
void noteValueNotSent(const ToolContext& ctx, const std::string& what, int32_t value) {
    // Only "off" needs the note, since "on" is what the request does anyway. It goes to standard
    // error, so the results can still be read by a program.
    if (ctx.kind->takesBitValues || value != 0) return;
    fprintf(stderr,
            "quelvoctl: note: a %s cell takes no value: %s sends the same request as with on, and the PLC "
            "sets the bit\n",
            ctx.kind->title, what.c_str());
}

// "get-m 44..45" for "get-m 44 45": what the user most likely meant.
std::string rangeProblem(const std::string& command, const std::vector<std::string>& args, const char* what) {
    // Called once the arguments have been refused, so it only chooses the words. The count is
    // tested first, which makes args[0] and args[1] exist where they are used.
    if (args.empty()) return command + " needs a " + std::string(what) + " number or a range FIRST..LAST";
    if (args.size() > 1) {
        long long a, b;
        if (args.size() == 2 && parseInteger(args[0], INT32_MIN, INT32_MAX, &a) &&
            parseInteger(args[1], INT32_MIN, INT32_MAX, &b)) {
            return command + " reads one " + what + " or a range: write '" + command + " " + args[0] + ".." + args[1] +
                   "', not '" + command + " " + args[0] + " " + args[1] + "'";
        }
        return command + " takes one " + what + " or a range FIRST..LAST, not " + std::to_string(args.size()) +
               " arguments";
    }
    if (isOption(args[0])) return command + ": unknown option '" + args[0] + "'";
    size_t dots = args[0].find("..");
    long long a, b;
    // For "45..44" the dots are at 2, so a is 45 and b is 44, and the message offers "44..45". If
    // either end is not a number, the general message below is used.
    if (dots != std::string::npos && parseInteger(args[0].substr(0, dots), INT32_MIN, INT32_MAX, &a) &&
        parseInteger(args[0].substr(dots + 2), INT32_MIN, INT32_MAX, &b) && b < a) {
        return command + ": the range " + args[0] + " runs backwards; write " + args[0].substr(dots + 2) + ".." +
               args[0].substr(0, dots);
    }
    return command + ": '" + args[0] + "' is not a " + what + " number nor a range FIRST..LAST";
}

// An option is told apart from a stray word, so that a mistyped flag is not reported as an
// argument. On success *problem is left as it was.
bool noArguments(const std::string& command, const std::vector<std::string>& args, std::string* problem) {
    if (args.empty()) return true;
    *problem = isOption(args[0]) ? command + ": unknown option '" + args[0] + "'"
                                 : command + " takes no arguments, not '" + args[0] + "'";
    return false;
}

// "Siemens": the kinds without D registers, by title.
std::string kindsWithoutRegisters() {
    // Empty when every kind has D registers; the help texts then leave out their "not on" part.
    std::string without;
    for (size_t i = 0; i < kCellKindCount; ++i) {
        if (!kCellKinds[i].hasRegisters) without += (without.empty() ? "" : ", ") + std::string(kCellKinds[i].title);
    }
    return without;
}

// "fx5u 0..65535, fx 0..30719; not on Siemens": the D registers of each kind.
std::string registerRanges() {
    std::string with;
    for (size_t i = 0; i < kCellKindCount; ++i) {
        const CellKind& kind = kCellKinds[i];
        if (kind.hasRegisters) {
            with += (with.empty() ? "" : ", ") + std::string(kind.name) + " 0.." + std::to_string(kind.highestRegister);
        }
    }
    std::string without = kindsWithoutRegisters();
    return without.empty() ? with : with + "; not on " + without;
}

// "M0..M159; Siemens: status bit 0..15": the first kind's status block, and
// each other kind's that differs from it.
std::string statusBlocks() {
    // The first kind's block stands without a title and speaks for the kinds that share it. The
    // table must have at least one kind, since entry 0 is read without a test.
    std::string text = kCellKinds[0].statusBlock;
    for (size_t i = 1; i < kCellKindCount; ++i) {
        if (std::string(kCellKinds[i].statusBlock) == kCellKinds[0].statusBlock) continue;
        text += std::string("; ") + kCellKinds[i].title + ": " + kCellKinds[i].statusBlock;
    }
    return text;
}

// For COMMAND --help of a mode without an off bit of its own.
std::string valuelessOffLines() {
    // Empty when every kind takes values, so the mode's help then gets no extra line.
    std::string lines;
    for (size_t i = 0; i < kCellKindCount; ++i) {
        if (kCellKinds[i].takesBitValues) continue;
        lines += std::string("  ") + kCellKinds[i].title +
                 ": off sends the same request as on (its program takes no value)\n";
    }
    return lines;
}

// Words joined as "a, b and c".
std::string listed(const std::vector<std::string>& words) {
    // For three words the separator before the second is ", " and before the last " and ". One
    // word stands alone, and an empty list gives an empty text.
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
        text += words[i];
    }
    return text;
}

// The row keeps a pointer to a member of QuelvoLibrary, not the function itself. It is looked up
// in ctx.lib when the command runs, so the table can be built without a library at hand. The name
// and the pointer are copied into the lambda, which then does not depend on c.
Command namedCommandRow(const NamedCommand& c) {
    CellCommand QuelvoLibrary::*call = c.call;
    std::string name = c.name;
    Command row{c.name, "", c.help, "", 0, nullptr, {{c.name, {}, {}, c.name, c.help}}};
    row.parse = [call, name](const CommandCall& in, Invocation* out, std::string* problem) {
        if (!noArguments(name, in.args, problem)) return false;
        out->exchange = [call](const ToolContext& ctx, int32_t*) { return (ctx.lib->*call)(ctx.handle); };
        return true;
    };
    return row;
}

// One row serves both on and off, but it has two page forms, NAME-on and NAME-off, each with its
// argument already fixed. The extra help lines are added for modes where off depends on the cell's
// kind.
Command namedModeRow(const NamedMode& m) {
    CellMode QuelvoLibrary::*call = m.call;
    bool ownOffBit = m.ownOffBit;
    std::string name = m.name;
    Command row{m.name,
                "on|off",
                m.help,
                "  on|off: also 1|0\n" + (ownOffBit ? std::string() : valuelessOffLines()),
                0,
                nullptr,
                {{name + "-on", {"on"}, {}, name + "-on", std::string(m.help) + ": on"},
                 {name + "-off", {"off"}, {}, name + "-off", std::string(m.help) + ": off"}}};
    row.parse = [call, name, ownOffBit](const CommandCall& in, Invocation* out, std::string* problem) {
        int32_t value;
        // The count is tested before args[0] is read, and value is used only after parseSwitch has
        // set it.
        if (in.args.size() != 1 || !parseSwitch(in.args[0], &value)) {
            *problem = name + " needs on or off (1 or 0)";
            return false;
        }
        out->exchange = [call, value](const ToolContext& ctx, int32_t*) { return (ctx.lib->*call)(ctx.handle, value); };
        std::string what = name + " " + in.args[0];
        // run gets its own copy of the exchange rather than a pointer to out, so it works wherever
        // the Invocation is copied or moved.
        auto exchange = out->exchange;
        out->run = [exchange, value, ownOffBit, what](ToolContext& ctx) {
            // A mode with an off bit of its own can be switched off on every kind, so it needs no
            // note. The note is written before the exchange and so appears even if that fails.
            if (!ownOffBit) noteValueNotSent(ctx, what, value);
            return reportResult(exchange(ctx, nullptr));
        };
        return true;
    };
    return row;
}

// Unlike the range check of get-m, checkSetBit is not given the kind: the same limits hold for
// every cell.
bool parseSetM(const CommandCall& in, Invocation* out, std::string* problem) {
    long long bit;
    int32_t value;
    // Both texts are first held to the range of int32_t, so the cast in the exchange loses
    // nothing; checkSetBit then narrows the bit number further.
    if (in.args.size() != 2 || !parseInteger(in.args[0], INT32_MIN, INT32_MAX, &bit) ||
        !parseSwitch(in.args[1], &value)) {
        *problem = "set-m needs BIT and 0 or 1";
        return false;
    }
    *problem = checkSetBit(bit);
    // An empty *problem is how the check reports success, so it is assigned first and tested
    // afterwards.
    if (!problem->empty()) return false;
    out->exchange = [bit, value](const ToolContext& ctx, int32_t*) {
        return ctx.lib->quelvoPlc_setM(ctx.handle, static_cast<int32_t>(bit), value);
    };
    std::string what = "set-m " + in.args[0] + " " + in.args[1];
    auto exchange = out->exchange;
    out->run = [exchange, value, what](ToolContext& ctx) {
        noteValueNotSent(ctx, what, value);
        return reportResult(exchange(ctx, nullptr));
    };
    return true;
}

// The one argument of get-m or get-d: N or FIRST..LAST, each end checked
// against the kind; *range says whether a range was given.
bool parseCheckedRange(const CommandCall& in, const char* command, const char* what,
                       std::string (*check)(const CellKind& kind, long long n), long long* first, long long* last,
                       bool* range, std::string* problem) {
    // The last number is checked only if the first passed, so the message is about the first wrong
    // end. The numbers between are not checked: this relies on the allowed ones being one unbroken
    // stretch. "5..5" counts as a range although it holds one number, and that decides the shape
    // of the JSON output.
    if (in.args.size() != 1 || !parseRange(in.args[0], first, last)) {
        *problem = rangeProblem(command, in.args, what);
        return false;
    }
    *problem = check(in.kind, *first);
    if (problem->empty()) *problem = check(in.kind, *last);
    if (!problem->empty()) return false;
    *range = in.args[0].find("..") != std::string::npos;
    return true;
}

bool parseGetM(const CommandCall& in, Invocation* out, std::string* problem) {
    long long a, b;
    bool range;
    if (!parseCheckedRange(in, "get-m", "bit", checkReadBit, &a, &b, &range, problem)) return false;
    // Sets run but no exchange: a single status read brings the whole block, so 44..45 costs one
    // exchange and both bits come from the same answer.
    out->run = [a, b, range](ToolContext& ctx) {
        PlcStatus status;
        memset(&status, 0, sizeof status);
        PlcResult result = ctx.lib->quelvoPlc_getPlcStatus(ctx.handle, &status);
        if (result != PLC_OK) return reportResult(result);
        Json bits = Json::array();
        for (long long n = a; n <= b; ++n) {
            // The bit number is the index into bitText, so checkReadBit must keep it within the
            // array. A character other than '1' counts as 0.
            int bit = status.bitText[n] == '1' ? 1 : 0;
            if (ctx.json) {
                bits.push_back(Json{{"bit", n}, {"value", bit}});
            } else {
                fprintf(resultOut(), "%s%lld = %d\n", ctx.kind->bitPrefix, n, bit);
            }
        }
        // A range prints a list, even "5..5"; a single number prints the bare object.
        if (ctx.json) fprintf(resultOut(), "%s\n", jsonText(range ? bits : bits[0]).c_str());
        return kExitOk;
    };
    return true;
}

bool parseGetD(const CommandCall& in, Invocation* out, std::string* problem) {
    RegisterFormat format = FORMAT_DEC;
    // The format is checked before the argument, so a wrong --format is reported first. An empty
    // text leaves decimal. With --json the format has no effect, since the values are written as
    // numbers.
    const std::string& formatText = in.globals.format;
    if (formatText == "hex") {
        format = FORMAT_HEX;
    } else if (formatText == "bin") {
        format = FORMAT_BIN;
    } else if (!formatText.empty() && formatText != "dec") {
        *problem = "--format needs dec, hex or bin, not '" + formatText + "'";
        return false;
    }
    long long a, b;
    bool range;
    if (!parseCheckedRange(in, "get-d", "register", checkRegister, &a, &b, &range, problem)) return false;
    // Tells the caller that the exchange leaves a value to pass on; CellBridge::received hands it
    // to the worker and adds "value" to the reply.
    out->readsValue = true;
    // The exchange reads just the first register; a range is handled by run below.
    out->exchange = [a](const ToolContext& ctx, int32_t* read) {
        return ctx.lib->quelvoPlc_getData(ctx.handle, static_cast<int32_t>(a), read);
    };
    // Reads until the first failure. If 10..12 fails at 11, D10 is printed, 12 is not tried, and
    // the failure of 11 is reported. The values of a range come from separate exchanges, so they
    // may belong to different moments.
    out->run = [a, b, range, format](ToolContext& ctx) {
        Json values = Json::array();
        PlcResult result = PLC_OK;
        // One exchange a register: the library reads one at a time.
        for (long long n = a; n <= b && result == PLC_OK; ++n) {
            int32_t read = 0;
            result = ctx.lib->quelvoPlc_getData(ctx.handle, static_cast<int32_t>(n), &read);
            if (result != PLC_OK) break;
            if (ctx.json) {
                values.push_back(Json{{"register", n}, {"value", read}});
            } else {
                fprintf(resultOut(), "D%lld = %s\n", n, registerText(read, format).c_str());
            }
        }
        // What was read before a failure is printed all the same.
        if (ctx.json && !values.empty()) fprintf(resultOut(), "%s\n", jsonText(range ? values : values[0]).c_str());
        return reportResult(result);
    };
    return true;
}

// The register goes through parseInteger and the value through parseNumber, which also takes
// hexadecimal: "set-d 100 0x1092" writes 4242. The register is then checked against the cell's
// kind, the value against limits common to all kinds.
bool parseSetD(const CommandCall& in, Invocation* out, std::string* problem) {
    long long reg, value;
    if (in.args.size() != 2 || !parseInteger(in.args[0], INT32_MIN, INT32_MAX, &reg) ||
        !parseNumber(in.args[1], INT32_MIN, INT32_MAX, &value)) {
        *problem =
            "set-d needs REGISTER VALUE, the register decimal and the value decimal or 0x hexadecimal: "
            "'set-d 100 4242' or 'set-d 100 0x1092'";
        return false;
    }
    *problem = checkRegister(in.kind, reg);
    if (problem->empty()) *problem = checkRegisterValue(value);
    if (!problem->empty()) return false;
    out->exchange = [reg, value](const ToolContext& ctx, int32_t*) {
        return ctx.lib->quelvoPlc_setData(ctx.handle, static_cast<int32_t>(reg), static_cast<int32_t>(value));
    };
    return true;
}

// The arguments are joined with blanks before the check, so "send 01 02" and "send '01 02'" give
// the same text and the same request.
bool parseSend(const CommandCall& in, Invocation* out, std::string* problem) {
    std::string text;
    for (const std::string& part : in.args) text += (text.empty() ? "" : " ") + part;
    *problem = checkHexText(text);
    if (!problem->empty()) {
        *problem = "send: " + *problem;
        return false;
    }
    out->exchange = [text](const ToolContext& ctx, int32_t*) {
        return ctx.lib->quelvoPlc_sendCommand(ctx.handle, text.c_str());
    };
    size_t digits = 0;
    // Counts the characters that are not blanks, two to a byte: "01 02 0A" has 6 digits, so 3
    // bytes.
    for (char c : text) digits += c != ' ';
    std::string frame = "send " + text + " (" + std::to_string(digits / 2) + (digits == 2 ? " byte" : " bytes") + "): ";
    auto exchange = out->exchange;
    // The result either way: a raw frame's answer is all the user has to go on.
    out->run = [exchange, frame](ToolContext& ctx) {
        PlcResult result = exchange(ctx, nullptr);
        // The same line is written in both cases; success sends it to the result output and
        // failure to standard error, and the exit code follows.
        fprintf(result == PLC_OK ? resultOut() : stderr, "%s%s\n", frame.c_str(), describeResult(result).c_str());
        return result == PLC_OK ? kExitOk : kExitPlcFailure;
    };
    return true;
}

// The heading and the rows use the same column widths and must be changed together. The blanks
// after "bitText" bring its value to the start of the second column, at 10 characters.
void printTable(FILE* out, const PlcStatus& status, const CellKind& kind, const FlagLabels& labels) {
    fprintf(out, "%-9s %-7s %-6s %s\n", "flag", "source", "value", "label");
    for (int i = 0; i < kFlagCount; ++i) {
        std::string name = "status" + std::to_string(i);
        fprintf(out, "%-9s %-7s %-6d %s\n", name.c_str(), flagSource(kind, i).c_str(), flagOf(status, i),
                flagLabel(labels, i).c_str());
    }
    fprintf(out, "bitText   %s\n", status.bitText);
}

bool parseStatus(const CommandCall& in, Invocation* out, std::string* problem) {
    if (!noArguments("status", in.args, problem)) return false;
    // Captures nothing: the labels and the kind are taken from the context when the command runs.
    out->run = [](ToolContext& ctx) {
        PlcStatus status;
        memset(&status, 0, sizeof status);
        PlcResult result = ctx.lib->quelvoPlc_getPlcStatus(ctx.handle, &status);
        if (result != PLC_OK) return reportResult(result);
        if (ctx.json) {
            // The flags' labels after the flags.
            Json plain = statusJson(status);
            Json json = {{"flags", plain["flags"]}, {"labels", labelsJson(ctx.labels)}, {"bitText", plain["bitText"]}};
            fprintf(resultOut(), "%s\n", jsonText(json).c_str());
        } else {
            printTable(resultOut(), status, *ctx.kind, ctx.labels);
        }
        return kExitOk;
    };
    return true;
}

// A row with page forms needs a parse that sets exchange, because CellBridge::received passes that
// to the worker and does not use run. get-m and status set none and have an empty list of forms.
// The ranges in the help are built from the table of kinds, so they follow a change there.
std::vector<Command> buildCellRows() {
    std::vector<Command> rows;
    for (const NamedCommand& c : kNamedCommands) rows.push_back(namedCommandRow(c));
    for (const NamedMode& m : kNamedModes) rows.push_back(namedModeRow(m));
    rows.push_back({"set-m",
                    "BIT 0|1",
                    "write M bit BIT (0..255)",
                    "",
                    0,
                    parseSetM,
                    {{"set-m", {}, {{"bit", false}, {"value", true}}, "set-m M%1=%2", ""}}});
    rows.push_back({"get-m",
                    "BIT|FIRST..LAST [--json]",
                    "read a bit or a range of the status block (" + statusBlocks() + ")",
                    "",
                    TAKES_JSON,
                    parseGetM,
                    {}});
    rows.push_back({"get-d",
                    "REGISTER|FIRST..LAST [--format dec|hex|bin] [--json]",
                    "read a D register or a range (" + registerRanges() + ")",
                    "  --format dec|hex|bin  how the values are written (default dec)\n",
                    TAKES_JSON | TAKES_FORMAT,
                    parseGetD,
                    {{"get-d", {}, {{"register", false}}, "get-d D%1", ""}}});
    std::string setDHelp = "write VALUE (0..65535, or hexadecimal 0x0..0xFFFF) to D register REGISTER";
    std::string withoutRegisters = kindsWithoutRegisters();
    if (!withoutRegisters.empty()) setDHelp += " (not on " + withoutRegisters + ")";
    rows.push_back({"set-d",
                    "REGISTER VALUE",
                    setDHelp,
                    "",
                    0,
                    parseSetD,
                    {{"set-d", {}, {{"register", false}, {"value", false}}, "set-d D%1=%2", ""}}});
    // send does set an exchange, but its empty list of forms keeps raw frames out of
    // findPageForm's reach.
    rows.push_back({"send",
                    "HEX...",
                    "send a raw frame given as hexadecimal text (blanks allowed); prints the result and the bytes sent",
                    "",
                    0,
                    parseSend,
                    {}});
    rows.push_back({"status",
                    "[--labels FILE] [--json]",
                    "read the cell status: the 16 flags, their labels and the bit text",
                    "",
                    TAKES_JSON | TAKES_LABELS,
                    parseStatus,
                    {}});
    return rows;
}

}  // namespace

// Gives one paragraph for each kind that takes no bit value, and an empty text when there is none.
std::string valuelessKindsText() {
    std::vector<std::string> valueless, ownOff;
    // The condition picks which of the two lists gets the name: modes with an off bit of their own
    // still work on such a cell and are named separately.
    for (const NamedMode& m : kNamedModes) (m.ownOffBit ? ownOff : valueless).push_back(m.name);
    std::string text;
    for (size_t i = 0; i < kCellKindCount; ++i) {
        if (kCellKinds[i].takesBitValues) continue;
        std::string paragraph = std::string("A ") + kCellKinds[i].title +
                                " cell's program takes no value with a bit: set-m BIT 0 and the mode setters " +
                                listed(valueless) +
                                " with off send the same request as with on (the bit is set). quelvoctl sends it and "
                                "says so on standard error.";
        for (const std::string& name : ownOff) paragraph += " " + name + " off works: it has a command bit of its own.";
        text += "\n" + wrappedText(paragraph);
    }
    return text;
}

// Built on the first call, which C++ makes safe when several threads arrive together. The vector
// is const afterwards, so pointers into it stay valid until the program ends.
const std::vector<Command>& cellCommandRows() {
    static const std::vector<Command> rows = buildCellRows();
    return rows;
}

// Searches by the form's name, not the row's, so NAME-off leads to the row NAME. The first match
// wins, so form names must differ between rows. When nothing matches, *row and *form are left
// untouched.
bool findPageForm(const std::string& name, const Command** row, const PageForm** form) {
    for (const Command& r : cellCommandRows()) {
        for (const PageForm& f : r.page) {
            if (f.name != name) continue;
            *row = &r;
            *form = &f;
            return true;
        }
    }
    return false;
}
