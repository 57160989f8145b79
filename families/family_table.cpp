// The family table: one row per family, each defined in its family's folder.
// A new family adds its row here, in the order of the console lines.
#include "family.h"

extern const PlcFamily kFxFamily;
extern const PlcFamily kFx5uFamily;
extern const PlcFamily kSiemensFamily;

const PlcFamily* const kPlcFamilies[] = {&kFxFamily, &kFx5uFamily, &kSiemensFamily};
const size_t kPlcFamilyCount = sizeof kPlcFamilies / sizeof kPlcFamilies[0];
