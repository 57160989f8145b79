// A look inside the registries for assertions: the lookups take the
// registry's lock as its own do, and records are listed the way an open lists them.
#pragma once

#include "runtime/registry.h"

// The first listed record with this handle or this address text, closing or not; null when none.
void* listedByHandle(HandleRegistry* registry, PlcHandle handle);
void* listedByAddress(HandleRegistry* registry, const char* address);
// Lists the record under its address text, through a reservation as an open does;
// false when the text is taken or the record could not be listed.
bool listRecord(HandleRegistry* registry, void* record);
// Whether the lock is the one the registry's look-ups take.
bool isLookupLock(const HandleRegistry* registry, const PlatformLock* lock);
