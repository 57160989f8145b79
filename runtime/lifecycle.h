// Process attach and detach of the library, called by the loader's entry point.
#pragma once

struct LibraryState {
    int socketLayerStarted;
};

extern LibraryState libraryState;

void libraryAttach();
void libraryDetach();
