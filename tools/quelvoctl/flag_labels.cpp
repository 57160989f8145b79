// The flags' names for status, watch and their JSON.
#include "flag_labels.h"

#include <fstream>
#include <sstream>

#include "cell_vocabulary.h"
#include "nlohmann/json.hpp"
#include "quelvo_vocabulary.h"

namespace {

// Holds the flags' default names and lays a user's JSON file over them. The labels travel as a map
// from status0, status1 and so on to text; readFlagLabels() changes the caller's map only when the
// whole file is good, and flagLabel() falls back to the key itself.
const size_t kMaxLabelLength = 80;

const char* const kCellFlagLabels[kFlagCount] = {QUELVO_CELL_FLAGS(QUELVO_FLAG_LABEL)};

}  // namespace

FlagLabels defaultFlagLabels() {
    FlagLabels labels;
    for (int i = 0; i < kFlagCount; ++i) labels["status" + std::to_string(i)] = kCellFlagLabels[i];
    return labels;
}

bool readFlagLabels(const std::string& path, FlagLabels* labels, std::string* problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *problem = "cannot read the labels file " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
    // turns into a problem line.
    nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        *problem = "the labels file " + path + " is not a JSON object";
        return false;
    }
    // Entries go into a copy first, so a bad entry halfway leaves *labels untouched.
    FlagLabels read = *labels;
    for (auto& item : parsed.items()) {
        bool known = false;
        // Compares whole keys, so status16 and status01 are both refused.
        for (int i = 0; i < kFlagCount; ++i) known = known || item.key() == "status" + std::to_string(i);
        if (!known) {
            *problem = "the labels file names '" + item.key() + "'; it may name status0..status15 only";
            return false;
        }
        if (!item.value().is_string() || item.value().get<std::string>().size() > kMaxLabelLength) {
            *problem = "the label of " + item.key() + " is not a text of at most 80 bytes";
            return false;
        }
        read[item.key()] = item.value().get<std::string>();
    }
    *labels = read;
    return true;
}

std::string flagLabel(const FlagLabels& labels, int flag) {
    std::string name = "status" + std::to_string(flag);
    auto found = labels.find(name);
    return found == labels.end() ? name : found->second;
}
