// Loading the library at run time, with its standard output pointed elsewhere.
#include "quelvo_library.h"

#include <fcntl.h>

#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

#ifndef QUELVOCTL_LIBDIR_FROM_BINDIR
// Loads the library and keeps what it prints out of the command's result by moving file descriptor
// 1. loadQuelvo saves a copy of standard output as the results stream, points descriptor 1 at the
// null device while it tries the candidate paths, then at standard error, and fills the table of
// function pointers. unloadQuelvo silences the library again, closes it and puts standard output
// back. This state is global and has no lock, so both calls belong on one thread.
#define QUELVOCTL_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace {

#ifdef _WIN32
typedef HMODULE Module;
const char kLibraryName[] = "quelvo.dll";
const char kNullDevice[] = "NUL";
const int kWriteOnly = _O_WRONLY;
Module openModule(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* findSymbol(Module module, const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); }
void closeModule(Module module) { FreeLibrary(module); }
std::string lastLoadError() { return "Windows error " + std::to_string(GetLastError()); }
std::string programPath() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
}
int duplicate(int fd) { return _dup(fd); }
int duplicateOnto(int from, int to) { return _dup2(from, to); }
int openFile(const char* path, int flags) { return _open(path, flags); }
FILE* streamOf(int fd) { return _fdopen(fd, "w"); }
#else
typedef void* Module;
// The runtime's name, libquelvo.so.0: the libquelvo.so link comes with the development files only.
const char kLibraryName[] = QUELVOCTL_LIBRARY_SONAME;
const char kNullDevice[] = "/dev/null";
const int kWriteOnly = O_WRONLY;
Module openModule(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* findSymbol(Module module, const char* name) { return dlsym(module, name); }
void closeModule(Module module) { dlclose(module); }
std::string lastLoadError() {
    const char* text = dlerror();
    return text ? text : "unknown error";
}
std::string programPath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}
int duplicate(int fd) { return dup(fd); }
int duplicateOnto(int from, int to) { return dup2(from, to); }
int openFile(const char* path, int flags) { return open(path, flags); }
FILE* streamOf(int fd) { return fdopen(fd, "w"); }
#endif

// 32-bit Windows exports carry stdcall decorations; everywhere else the plain name.
#if defined(_WIN32) && !defined(_WIN64)
#define QUELVOCTL_SYMBOL(name, bytes) "_" #name "@" #bytes
#else
#define QUELVOCTL_SYMBOL(name, bytes) #name
#endif

const int kStdout = 1;
const int kStderr = 2;

Module loaded = nullptr;
QuelvoLibrary library;
FILE* results = nullptr;
int nullDevice = -1;

// The library and the program share one C runtime and so one stdout stream.
void pointStdoutAt(int fd) {
    // Buffered text would follow the descriptor to its new target, so it is flushed to the old one
    // first. A negative fd, from a file that did not open, leaves standard output where it is.
    fflush(stdout);
    if (fd >= 0) duplicateOnto(fd, kStdout);
}

// In order of preference: for /opt/q/bin/quelvoctl on Linux these are /opt/q/bin/libquelvo.so,
// /opt/q/bin/../lib/libquelvo.so and the bare libquelvo.so, which the system's loader searches
// for.
std::vector<std::string> candidatePaths() {
    std::string self = programPath();
    size_t slash = self.find_last_of("/\\");
    std::vector<std::string> paths;
    if (slash != std::string::npos) {
        std::string folder = self.substr(0, slash + 1);
        paths.push_back(folder + kLibraryName);
        paths.push_back(folder + QUELVOCTL_LIBDIR_FROM_BINDIR + "/" + kLibraryName);
    }
    paths.push_back(kLibraryName);
    return paths;
}

}  // namespace

const QuelvoLibrary* loadQuelvo(std::string* problem) {
    if (loaded) return &library;
    fflush(stdout);
    int saved = duplicate(kStdout);
    results = saved >= 0 ? streamOf(saved) : nullptr;
    nullDevice = openFile(kNullDevice, kWriteOnly);
    pointStdoutAt(nullDevice);
    std::string reasons;
    for (const std::string& path : candidatePaths()) {
        loaded = openModule(path);
        if (loaded) break;
        // The error is fetched at once, because the next attempt would replace it.
        reasons += "\n  " + path + ": " + lastLoadError();
    }
    // Done before the failure check, so standard output leaves the null device either way.
    pointStdoutAt(kStderr);
    if (!loaded) {
        *problem = std::string("cannot load ") + kLibraryName + ":" + reasons;
        return nullptr;
    }
    std::string missing;
#define QUELVOCTL_RESOLVE(type, name, parameters, bytes)                                                        \
    library.name = reinterpret_cast<decltype(library.name)>(findSymbol(loaded, QUELVOCTL_SYMBOL(name, bytes))); \
    if (!library.name) missing += std::string(missing.empty() ? "" : ", ") + QUELVOCTL_SYMBOL(name, bytes);
    QUELVOCTL_EXPORTS(QUELVOCTL_RESOLVE)
#undef QUELVOCTL_RESOLVE
    if (!missing.empty()) {
        *problem = std::string(kLibraryName) + " lacks " + missing;
        // Resets loaded as well; otherwise the next loadQuelvo would return the emptied table as a
        // success.
        unloadQuelvo();
        return nullptr;
    }
    return &library;
}

void unloadQuelvo() {
    if (!loaded) return;
    pointStdoutAt(nullDevice);
    closeModule(loaded);
    loaded = nullptr;
    // The old pointers lead into unloaded code, so all go back to null.
    library = QuelvoLibrary();
    if (results) {
        fflush(results);
        pointStdoutAt(fileno(results));
    }
}

FILE* resultOut() { return results ? results : stdout; }
