/* A host built as MSVC builds one (clang --target=*-pc-windows-msvc, lld-link),
   linked against the ZIP's quelvo.lib and kernel32 only: no C runtime, so it
   proves the import library alone. It opens an FX5U cell, initialises it, opens
   the door, reads the status until the door shows open, and closes the link.
     msvc_cell_host.exe ADDRESS
   Prints "door open" and exits 0 once the cell has acted; anything else exits 1. */
#include <quelvo.h>

/* The few kernel32 functions the host needs, declared as Windows' headers do. */
typedef void* Handle;
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void* data, unsigned long size, unsigned long* written,
                                              void* overlapped);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

enum { kPollMs = 50, kWaitMs = 5000 };

static void put(const char* text) {
    unsigned long length = 0, written = 0;
    while (text[length]) ++length;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void putNumber(long value) {
    char digits[16];
    int at = (int)sizeof digits - 1;
    int negative = value < 0;
    unsigned long magnitude = negative ? 0ul - (unsigned long)value : (unsigned long)value;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude && at > 1);
    if (negative) digits[--at] = '-';
    put(digits + at);
}

static int check(const char* what, PlcResult result) {
    if (result == PLC_OK) return 1;
    put(what);
    put(" failed with result ");
    putNumber(result);
    put("\r\n");
    return 0;
}

/* Reads the status until `flag`, a field of `status`, is set, for at most kWaitMs. */
static int waitFor(PlcHandle cell, const int32_t* flag, PlcStatus* status, const char* name) {
    int waited;
    for (waited = 0; waited <= kWaitMs; waited += kPollMs) {
        if (!check("quelvoPlc_getPlcStatus", quelvoPlc_getPlcStatus(cell, status))) return 0;
        if (*flag) return 1;
        Sleep(kPollMs);
    }
    put("the cell never showed ");
    put(name);
    put("\r\n");
    return 0;
}

/* The last word of the command line: the program's path may be quoted and hold spaces. */
static char* lastArgument(char* line) {
    char* last = 0;
    int quoted = 0;
    for (; *line; ++line) {
        if (*line == '"') quoted = !quoted;
        if (!quoted && *line == ' ') {
            *line = '\0';
            if (line[1] && line[1] != ' ') last = line + 1;
        }
    }
    return last;
}

void hostMain(void) {
    PlcHandle cell = 0;
    PlcStatus status;
    int ok;
    char* address = lastArgument(GetCommandLineA());
    if (!address) {
        put("usage: msvc_cell_host.exe ADDRESS\r\n");
        ExitProcess(2);
    }
    if (!check("quelvoPlc_open", quelvoPlc_open(&cell, PLC_TYPE_MITSUBISHI_FX5U, address))) ExitProcess(1);
    ok = check("quelvoPlc_initialize", quelvoPlc_initialize(cell)) &&
         waitFor(cell, &status.status0, &status, "cell ready") &&
         check("quelvoPlc_openDoor", quelvoPlc_openDoor(cell)) && waitFor(cell, &status.status1, &status, "door open");
    if (ok) put("door open\r\n");
    ok = check("quelvoPlc_close", quelvoPlc_close(cell)) && ok;
    ExitProcess(ok ? 0 : 1);
}
