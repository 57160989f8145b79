// The page's and the broker's commands, checked by the rows of quelvoctl's
// command table.
#include "page_command.h"

#include "cell_command_rows.h"

// The page's body is {"command": NAME, FIELD: integer, ...}: the row of its
// form, given the form's fixed arguments and then the fields' values, checks it
// as the command line's words.
bool parsePageCommand(const Json& body, const CellKind& kind, PageCommand* command, std::string* problem) {
    auto nameField = body.find("command");
    if (nameField == body.end() || !nameField->is_string()) {
        *problem = "'command' must be a text";
        return false;
    }
    std::string name = nameField->get<std::string>();
    const Command* row = nullptr;
    const PageForm* form = nullptr;
    if (!findPageForm(name, &row, &form)) {
        *problem = "unknown command '" + name + "'";
        return false;
    }
    // Runs before the form's own fields are read, so a misspelled name is reported as unexpected,
    // not as the missing integer it was meant to be.
    for (auto& item : body.items()) {
        bool known = item.key() == "command";
        for (const PageField& field : form->fields) known = known || item.key() == field.name;
        if (!known) {
            *problem = "unexpected field '" + item.key() + "'";
            return false;
        }
    }
    std::vector<std::string> args = form->fixedArgs;
    std::string label = form->label;
    for (size_t i = 0; i < form->fields.size(); ++i) {
        const PageField& field = form->fields[i];
        auto value = body.find(field.name);
        // A fraction, a quoted number or true is refused here, as is an absent field.
        if (value == body.end() || !value->is_number_integer()) {
            *problem = std::string("'") + field.name + "' must be an integer";
            return false;
        }
        // Unsigned values are read as unsigned, so one above the signed maximum keeps its digits
        // instead of turning negative before the row checks it.
        std::string number = value->is_number_unsigned() ? std::to_string(value->get<unsigned long long>())
                                                         : std::to_string(value->get<long long>());
        if (field.isSwitch && number != "0" && number != "1") {
            *problem = std::string("'") + field.name + "' of " + name + " must be 0 or 1";
            return false;
        }
        args.push_back(number);
        // Marks count from 1 while fields count from 0: with values 15 and 1, a label "set-m
        // M%1=%2" becomes "set-m M15=1". A label without the mark stays as it is.
        std::string mark = "%" + std::to_string(i + 1);
        size_t at = label.find(mark);
        if (at != std::string::npos) label.replace(at, mark.size(), number);
    }
    GlobalOptions none;
    if (!parseCommand(*row, CommandCall{kind, args, none}, &command->invocation, problem)) return false;
    // A row can accept its words and still yield no exchange; the page gets the same answer as for
    // an unknown name. The invocation may be filled by then, so use *command only after true.
    if (!command->invocation.exchange) {
        *problem = "unknown command '" + name + "'";
        return false;
    }
    command->label = label;
    return true;
}

bool parsePageCommand(const std::string& text, const CellKind& kind, PageCommand* command, std::string* problem) {
    // With exceptions turned off, malformed text comes back as a discarded value, tested next.
    Json body = Json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        *problem = "the body must be a JSON object such as {\"command\":\"open-door\"}";
        return false;
    }
    return parsePageCommand(body, kind, command, problem);
}
