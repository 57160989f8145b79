// The list of plcsim's kinds; each row is defined beside its protocol.
#include <vector>

#include "plc_kind.h"

namespace plcsim {

// Lists the kinds' rows by pointer; lookups and joined names both walk this array, so its order is
// also the order of the names in messages.
const PlcKind* const kPlcKinds[] = {&kFx5uKind, &kFxKind, &kSiemensKind};
const size_t kPlcKindCount = sizeof kPlcKinds / sizeof kPlcKinds[0];

const PlcKind* findPlcKind(const std::string& name) {
    for (size_t i = 0; i < kPlcKindCount; ++i) {
        if (name == kPlcKinds[i]->name) return kPlcKinds[i];
    }
    return nullptr;
}

std::string plcKindNames(const char* separator, const char* lastSeparator, bool (*accepted)(const PlcKind& kind)) {
    std::vector<const char*> names;
    for (size_t i = 0; i < kPlcKindCount; ++i) {
        if (!accepted || accepted(*kPlcKinds[i])) names.push_back(kPlcKinds[i]->name);
    }
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // The last separator goes before the final name only: accepting fx5u and fx gives "fx5u or
        // fx", one name gets none.
        if (i > 0) text += i + 1 == names.size() ? lastSeparator : separator;
        text += names[i];
    }
    return text;
}

}  // namespace plcsim
