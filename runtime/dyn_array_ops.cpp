// Search, sort and set operations of DynArray.
#include "dyn_array_internal.h"

void dynArrayFillExtendedSlots(DynArray*) {}
