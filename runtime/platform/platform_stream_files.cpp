// The log file's operations through C streams, the same on both systems.
#include <stdio.h>

#include "platform_backend.h"

namespace {

// Carries a C stream as an opaque PlatformFile: opening gives null on failure, and the other calls
// fold a null argument or a stdio error into -1 and success into 0.
PlatformFile streamFileOpenAppend(const char* path) {
    if (!path) return nullptr;
    return fopen(path, "a");
}

int streamFileWrite(PlatformFile file, const char* text) {
    if (!file || !text) return -1;
    return fputs(text, static_cast<FILE*>(file)) < 0 ? -1 : 0;
}

int streamFileFlush(PlatformFile file) {
    if (!file) return -1;
    return fflush(static_cast<FILE*>(file)) == 0 ? 0 : -1;
}

int streamFileClose(PlatformFile file) {
    if (!file) return -1;
    // fclose ends the stream even when it reports failure, so the handle is dead after -1 too.
    return fclose(static_cast<FILE*>(file)) == 0 ? 0 : -1;
}

}  // namespace

void fillStreamFileOps(PlatformOps& ops) {
    ops.fileOpenAppend = streamFileOpenAppend;
    ops.fileWrite = streamFileWrite;
    ops.fileFlush = streamFileFlush;
    ops.fileClose = streamFileClose;
}
