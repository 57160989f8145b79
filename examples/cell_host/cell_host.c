/* A minimal host: open a cell, run one door cycle, waiting after each command
   until the cell shows it has acted, print the status by flag name, close.
   usage: cell_host fx5u|fx|siemens ADDRESS */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* nanosleep under a strict -std=c99 */
#endif
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
static void pauseMs(int ms) { Sleep((DWORD)ms); }
#else
#include <time.h>
static void pauseMs(int ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}
#endif

#include <quelvo.h>

/* The flags of the conveyor cell, as plcsim's cell model and the page name them. */
static const char* const kFlagNames[16] = {
    "cell ready",        "door open",           "door closed",        "test mode",
    "A running forward", "A backing off",       "B running forward",  "B backing off",
    "C running forward", "C backing off",       "tags read",          "tag reading failed",
    "barcode scanned",   "barcode scan failed", "weighing completed", "traffic mode"};

/* A cell acts on a command some time after it was sent. */
enum { kPollMs = 50, kWaitMs = 5000 };

static int check(const char* what, PlcResult result) {
    if (result != PLC_OK) fprintf(stderr, "%s failed with result %d\n", what, (int)result);
    return result == PLC_OK;
}

static void flagsOf(const PlcStatus* s, int32_t flags[16]) {
    const int32_t all[16] = {s->status0,  s->status1,  s->status2,  s->status3, s->status4,  s->status5,
                             s->status6,  s->status7,  s->status8,  s->status9, s->status10, s->status11,
                             s->status12, s->status13, s->status14, s->status15};
    memcpy(flags, all, sizeof all);
}

/* Reads the status until flag `flag` is `value` (at most kWaitMs); 0 on a failure or when it never came. */
static int waitForFlag(PlcHandle cell, int flag, int value, PlcStatus* status) {
    int waited;
    int32_t flags[16];
    for (waited = 0; waited <= kWaitMs; waited += kPollMs) {
        if (!check("status", quelvoPlc_getPlcStatus(cell, status))) return 0;
        flagsOf(status, flags);
        if ((flags[flag] != 0) == (value != 0)) return 1;
        pauseMs(kPollMs);
    }
    fprintf(stderr, "the cell did not show '%s' %s within %d ms\n", kFlagNames[flag], value ? "on" : "off", kWaitMs);
    return 0;
}

int main(int argc, char** argv) {
    PlcType type;
    PlcHandle cell = 0;
    PlcStatus status;
    int32_t flags[16];
    int i, ok, any = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: cell_host fx5u|fx|siemens ADDRESS\n");
        return 2;
    }
    if (strcmp(argv[1], "fx5u") == 0) {
        type = PLC_TYPE_MITSUBISHI_FX5U;
    } else if (strcmp(argv[1], "fx") == 0) {
        type = PLC_TYPE_MITSUBISHI;
    } else if (strcmp(argv[1], "siemens") == 0) {
        type = PLC_TYPE_SIEMENS;
    } else {
        fprintf(stderr, "unknown PLC type %s\n", argv[1]);
        return 2;
    }
    if (!check("open", quelvoPlc_open(&cell, type, argv[2]))) return 1;
    ok = check("initialize", quelvoPlc_initialize(cell)) && waitForFlag(cell, 0, 1, &status) &&
         check("test mode off", quelvoPlc_setTestMode(cell, 0)) && check("open door", quelvoPlc_openDoor(cell)) &&
         waitForFlag(cell, 1, 1, &status) && check("close door", quelvoPlc_closeDoor(cell)) &&
         waitForFlag(cell, 2, 1, &status);
    if (ok) {
        flagsOf(&status, flags);
        printf("status flags:");
        for (i = 0; i < 16; ++i) {
            if (flags[i]) printf("%s %s", any++ ? "," : "", kFlagNames[i]);
        }
        printf("%s\n", any ? "" : " none");
        for (i = 0; i < 16; ++i) printf("  status%-2d %d  %s\n", i, (int)flags[i], kFlagNames[i]);
        printf("bit text: %s\n", status.bitText);
    }
    check("close", quelvoPlc_close(cell));
    return ok ? 0 : 1;
}
