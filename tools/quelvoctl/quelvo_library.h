// The library as quelvoctl reaches it: loaded at run time, so that its load and
// unload lines never reach the program's standard output and its trace lines
// go to standard error, leaving standard output to the command's result.
#pragma once

#include <stdio.h>

#include <string>

#include "quelvo_vocabulary.h"

// Every export the program calls: the cell's (QUELVO_CELL_EXPORTS in
// quelvo_vocabulary.h), with the byte count of their arguments (the decoration of
// their 32-bit Windows names).
#define QUELVOCTL_EXPORTS(X) QUELVO_CELL_EXPORTS(X)

struct QuelvoLibrary {
#define QUELVOCTL_MEMBER(type, name, parameters, bytes) decltype(&::name) name = nullptr;
    QUELVOCTL_EXPORTS(QUELVOCTL_MEMBER)
#undef QUELVOCTL_MEMBER
};

// Loads the library found next to the program (or in the installed library
// folder, or on the system's search path). Null, with the reason, when it
// cannot be loaded or lacks an export.
const QuelvoLibrary* loadQuelvo(std::string* problem);
// Unloads it; its unload lines go nowhere either.
void unloadQuelvo();
// The program's own standard output, for the command's result.
FILE* resultOut();
