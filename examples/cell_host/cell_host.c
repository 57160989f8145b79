/* A minimal host: open a cell, run one door cycle, print the status, close.
   usage: cell_host fx5u|fx|siemens ADDRESS */
#include <stdio.h>
#include <string.h>

#include <quelvo.h>

static int check(const char* what, PlcResult result) {
    if (result != PLC_OK) fprintf(stderr, "%s failed with result %d\n", what, (int)result);
    return result == PLC_OK;
}

int main(int argc, char** argv) {
    PlcType type;
    PlcHandle cell = 0;
    PlcStatus status;
    int i, ok;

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
    ok = check("initialize", quelvoPlc_initialize(cell)) && check("test mode off", quelvoPlc_setTestMode(cell, 0)) &&
         check("open door", quelvoPlc_openDoor(cell)) && check("close door", quelvoPlc_closeDoor(cell)) &&
         check("status", quelvoPlc_getPlcStatus(cell, &status));
    if (ok) {
        const int32_t flags[16] = {status.status0,  status.status1,  status.status2,  status.status3,
                                   status.status4,  status.status5,  status.status6,  status.status7,
                                   status.status8,  status.status9,  status.status10, status.status11,
                                   status.status12, status.status13, status.status14, status.status15};
        printf("status flags:");
        for (i = 0; i < 16; ++i) printf(" %d", (int)flags[i]);
        printf("\nbit text: %s\n", status.bitText);
    }
    check("close", quelvoPlc_close(cell));
    return ok ? 0 : 1;
}
