// The cell's named commands and mode setters as include/quelvo_vocabulary.h
// lists them, for the tests that keep a table of their own (with the bits they
// expect, written from what the cell does): walking these rows, such a test
// names each command its table lacks, so that a new one cannot be forgotten.
// Header only: the fuzz harnesses use it too.
#pragma once

#include <stddef.h>

#include <set>
#include <string>
#include <vector>

#include "quelvo_vocabulary.h"

namespace cellvocab {

// The export's name after quelvoPlc_ of each command, then of each mode setter.
#define QUELVO_CELLVOCAB_SUFFIX(suffix, bit, name, help) #suffix,
const char* const kSuffixes[] = {QUELVO_CELL_COMMANDS(QUELVO_CELLVOCAB_SUFFIX)
                                     QUELVO_CELL_MODES(QUELVO_CELLVOCAB_SUFFIX)};
#undef QUELVO_CELLVOCAB_SUFFIX

#define QUELVO_CELLVOCAB_COUNT(...) +1
// The commands, the mode setters, and the setters a family may carry its own way (test mode).
const size_t kCommandCount = 0 QUELVO_CELL_COMMANDS(QUELVO_CELLVOCAB_COUNT);
const size_t kModeCount = 0 QUELVO_CELL_MODES(QUELVO_CELLVOCAB_COUNT);
const size_t kTestModeCount = 0 QUELVO_CELL_TEST_MODE(QUELVO_CELLVOCAB_COUNT);
#undef QUELVO_CELLVOCAB_COUNT

// The suffixes that `listed` lacks, in the vocabulary's order.
inline std::vector<std::string> unlisted(const std::set<std::string>& listed) {
    std::vector<std::string> missing;
    for (const char* suffix : kSuffixes) {
        if (!listed.count(suffix)) missing.push_back(suffix);
    }
    return missing;
}

// "quelvoPlc_a, quelvoPlc_b": the exports of `suffixes`, for a message.
inline std::string exportNames(const std::vector<std::string>& suffixes) {
    std::string text;
    for (const std::string& suffix : suffixes) text += (text.empty() ? "quelvoPlc_" : ", quelvoPlc_") + suffix;
    return text;
}

}  // namespace cellvocab
