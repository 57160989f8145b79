/* quelvo: drive the PLC of a conveyor cell through plain C exports.

   Plain C, from C89 to C++17, GCC, Clang, MinGW and MSVC alike; it needs only
   <stddef.h> and <stdint.h> and leaves no macro defined but its guard,
   QUELVO_CALL and QUELVO_API.

   Every export returns a PlcResult (quelvoPlc_comparePlcStatus returns 1 or 0)
   and reports values through its pointer arguments. Besides the results that
   an export's comment names, these can come from any export that uses them:
   - PLC_INVALID_ARGUMENT: a pointer argument is null;
   - PLC_INVALID_HANDLE: no open link of the export's family (for quelvoPlc_,
     no open cell) has the handle;
   - PLC_TIMEOUT, PLC_DISCONNECTED, PLC_SYSTEM_ERROR: an exchange with the PLC
     had no complete answer within 3000 ms of its send, lost the peer or the
     device, or failed in the system (each failed exchange is traced to the log).
   Texts are NUL-terminated; the library keeps no caller pointer past a call.
   Any thread may call any export. */
#ifndef QUELVO_H
#define QUELVO_H

#include <stddef.h>
#include <stdint.h>

/* QUELVO_CALL, on every export: the calling convention, __stdcall on 32-bit
   Windows (x64 compilers ignore it), none elsewhere.
   QUELVO_API, on every export: how it is imported, __declspec(dllimport) on
   Windows; the library's own build defines QUELVO_BUILDING to export instead. */
#if defined(_WIN32)
#define QUELVO_CALL __stdcall
#if defined(QUELVO_BUILDING)
#define QUELVO_API
#else
#define QUELVO_API __declspec(dllimport)
#endif
#else
#define QUELVO_CALL
#if defined(QUELVO_BUILDING)
#define QUELVO_API __attribute__((visibility("default")))
#else
#define QUELVO_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Names one open link: a 32-bit number, not a pointer or a system handle. */
typedef int32_t PlcHandle;
/* The result of an export: one of the PlcResultCode values. */
typedef int32_t PlcResult;
/* The back-end a cell is opened on: one of the PlcTypeCode values. */
typedef int32_t PlcType;

enum PlcResultCode {
    PLC_OK = 0,               /* success */
    PLC_FAILED = 1,           /* the link could not be set up, or the PLC refused the request */
    PLC_INVALID_ARGUMENT = 2, /* invalid argument (address text, hexadecimal text, request or PLC type) */
    PLC_NOT_SUPPORTED = 3,    /* not supported by this PLC family or address kind */
    PLC_SYSTEM_ERROR = 4,     /* system failure (memory, socket option, port configuration or close) */
    PLC_TIMEOUT = 5,          /* no complete answer within 3000 ms */
    PLC_BAD_RESPONSE = 6,     /* the answer failed its framing, checksum or transaction check */
    PLC_OUT_OF_RANGE = 7,     /* bit, register or value out of range */
    PLC_ALREADY_OPEN = 9,     /* a link with this address text is already open */
    PLC_INVALID_HANDLE = 14,  /* no open link has this handle */
    PLC_DISCONNECTED = 15     /* the peer closed the connection, or the device or network is gone */
};

enum PlcTypeCode {
    PLC_TYPE_MITSUBISHI = 0,     /* FX programming port, the mitsubishiPlc_ family */
    PLC_TYPE_SIEMENS = 1,        /* Siemens command protocol, the siemensPlc_ family */
    PLC_TYPE_MITSUBISHI_FX5U = 4 /* FX5U over Modbus TCP, the mitsubishiFX5UPlc_ family */
};

/* The decoded cell status that quelvoPlc_getPlcStatus fills: 228 bytes, every
   field on a 4-byte boundary, the same on 32-bit and 64-bit targets. */
typedef struct PlcStatus {
    char bitText[164]; /* the bit text read, '0' and '1' ending in NUL, zero-filled after it;
                          160 characters (M0 to M159) or 16 (Siemens status bits 0 to 15) */
    int32_t status0;   /* each flag 1 or 0: M44 (Siemens: status bit 0) */
    int32_t status1;   /* M39 (bit 1) */
    int32_t status2;   /* M40 (bit 2) */
    int32_t status3;   /* M43 (bit 3) */
    int32_t status4;   /* M50 (bit 4) */
    int32_t status5;   /* M51 (bit 5) */
    int32_t status6;   /* M52 (bit 6) */
    int32_t status7;   /* M53 (bit 7) */
    int32_t status8;   /* M54 (bit 8) */
    int32_t status9;   /* M55 (bit 9) */
    int32_t status10;  /* M56 (bit 10) */
    int32_t status11;  /* M57 (bit 11) */
    int32_t status12;  /* M60 (bit 12) */
    int32_t status13;  /* M61 (bit 13) */
    int32_t status14;  /* M62 (bit 14) */
    int32_t status15;  /* M63 (bit 15) */
} PlcStatus;

/* The layout of PlcStatus, checked when the header is compiled: a member of
   negative size names the field that moved (C89 has no static assertion). */
typedef struct PlcStatusLayoutCheck {
    char sizeIs228[sizeof(PlcStatus) == 228 ? 1 : -1];
    char bitTextAt0[offsetof(PlcStatus, bitText) == 0 ? 1 : -1];
    char status0At164[offsetof(PlcStatus, status0) == 164 ? 1 : -1];
    char status1At168[offsetof(PlcStatus, status1) == 168 ? 1 : -1];
    char status2At172[offsetof(PlcStatus, status2) == 172 ? 1 : -1];
    char status3At176[offsetof(PlcStatus, status3) == 176 ? 1 : -1];
    char status4At180[offsetof(PlcStatus, status4) == 180 ? 1 : -1];
    char status5At184[offsetof(PlcStatus, status5) == 184 ? 1 : -1];
    char status6At188[offsetof(PlcStatus, status6) == 188 ? 1 : -1];
    char status7At192[offsetof(PlcStatus, status7) == 192 ? 1 : -1];
    char status8At196[offsetof(PlcStatus, status8) == 196 ? 1 : -1];
    char status9At200[offsetof(PlcStatus, status9) == 200 ? 1 : -1];
    char status10At204[offsetof(PlcStatus, status10) == 204 ? 1 : -1];
    char status11At208[offsetof(PlcStatus, status11) == 208 ? 1 : -1];
    char status12At212[offsetof(PlcStatus, status12) == 212 ? 1 : -1];
    char status13At216[offsetof(PlcStatus, status13) == 216 ? 1 : -1];
    char status14At220[offsetof(PlcStatus, status14) == 220 ? 1 : -1];
    char status15At224[offsetof(PlcStatus, status15) == 224 ? 1 : -1];
} PlcStatusLayoutCheck;

/* ---- FX programming-port family: a Mitsubishi FX over a serial line
   ("COM3:9600", "/dev/ttyUSB0:9600"; 7 data bits, even parity, one stop bit)
   or over TCP to a device that carries the port ("192.168.0.10:5000").
   An exchange adds PLC_FAILED (the PLC answered other than ACK) and
   PLC_BAD_RESPONSE (an answer without its STX, ETX or checksum). */

/* Opens a link and greets the PLC with ENQ; *handle receives its handle.
   address: at most 31 characters. Adds PLC_INVALID_ARGUMENT (address text
   unparsable or too long), PLC_ALREADY_OPEN (this address text is open in the
   family: *handle receives that link's handle), PLC_FAILED (port not opened,
   connection refused, or the PLC did not answer ENQ with ACK). */
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_open(PlcHandle* handle, const char* address);
/* Closes the link; a close wakes an exchange of another thread on it.
   Adds PLC_SYSTEM_ERROR (the system's close failed). */
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_close(PlcHandle handle);
/* Forces M bit 0..255 on (value not 0) or off (0). Adds PLC_OUT_OF_RANGE. */
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_setM(PlcHandle handle, int32_t bit, int32_t value);
/* Reads M0 to M159 as text: character i is '1' when M i is set, else '0'.
   text: at least 161 bytes; it holds 160 characters and a NUL on PLC_OK, an
   empty text after a failure. */
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_getM(PlcHandle handle, char* text);
/* Writes value 0..65535 to D register reg, -2048..30719.
   Adds PLC_OUT_OF_RANGE. */
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_setD(PlcHandle handle, int32_t reg, int32_t value);
/* Reads D register reg, -2048..30719, into *value (0..65535); *value is left
   as it was after a failure. Adds PLC_OUT_OF_RANGE. */
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_getD(PlcHandle handle, int32_t reg, int32_t* value);
/* Sends a raw frame given as hexadecimal text (white space allowed, e.g.
   "05" for ENQ) and expects ACK. Adds PLC_INVALID_ARGUMENT (text empty, of
   odd length or not hexadecimal; a frame of 2 or 3 bytes, or of 1 byte other
   than ENQ), PLC_BAD_RESPONSE (the frame's own checksum is wrong; nothing is
   sent). */
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_sendString(PlcHandle handle, const char* text);
/* Sends length bytes as a raw frame, unchanged, and expects ACK.
   Adds PLC_INVALID_ARGUMENT (length below 1, or a frame mitsubishiPlc_sendString
   refuses), PLC_BAD_RESPONSE (the frame's own checksum is wrong). */
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_sendBytes(PlcHandle handle, const uint8_t* bytes, int32_t length);

/* ---- FX5U family: a Mitsubishi FX5U over Modbus TCP, unit 1
   ("192.168.0.10:502"). An exchange adds PLC_FAILED (a Modbus exception
   answer) and PLC_BAD_RESPONSE (another transaction identifier, or an answer
   too long). */

/* Opens a TCP link; *handle receives its handle. address: at most 31
   characters. Adds PLC_INVALID_ARGUMENT (address text unparsable or too long),
   PLC_ALREADY_OPEN (*handle receives the open link's handle), PLC_NOT_SUPPORTED
   (a serial address text), PLC_FAILED (connection refused). */
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_open(PlcHandle* handle, const char* address);
/* Closes the link. Adds PLC_SYSTEM_ERROR (the system's close failed). */
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_close(PlcHandle handle);
/* Writes coil bit 0..255: on when value is not 0. Adds PLC_OUT_OF_RANGE. */
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_setM(PlcHandle handle, int32_t bit, int32_t value);
/* Reads coils M0 to M159 as text, character i '1' when M i is set.
   text: at least 161 bytes; 160 characters and a NUL on PLC_OK, an empty text
   after a failure. */
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_getM(PlcHandle handle, char* text);
/* Writes value 0..65535 to holding register reg, 0..65535.
   Adds PLC_OUT_OF_RANGE. */
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_setD(PlcHandle handle, int32_t reg, int32_t value);
/* Reads holding register reg, 0..65535 (tested before the handle), into
 *value; *value is left as it was after a failure. Adds PLC_OUT_OF_RANGE. */
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_getD(PlcHandle handle, int32_t reg, int32_t* value);
/* Sends a whole Modbus TCP frame given as hexadecimal text (white space
   allowed). Adds PLC_INVALID_ARGUMENT (text empty, of odd length or not
   hexadecimal; a frame shorter than 8 bytes or whose length field is not its
   length - 6). */
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_sendString(PlcHandle handle, const char* text);
/* Sends length bytes, a whole Modbus TCP frame, unchanged. Adds
   PLC_INVALID_ARGUMENT (length below 1, or a frame sendString refuses). */
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_sendBytes(PlcHandle handle, const uint8_t* bytes, int32_t length);

/* ---- Siemens family: a Siemens PLC running the matching command program,
   over TCP ("192.168.0.20:2000"). No D registers. An exchange adds PLC_FAILED
   (the answer does not repeat the command byte). */

/* Opens a TCP link; *handle receives its handle. address: at most 31
   characters. Adds PLC_INVALID_ARGUMENT (address text unparsable or too long),
   PLC_ALREADY_OPEN (*handle receives the open link's handle), PLC_NOT_SUPPORTED
   (a serial address text), PLC_FAILED (connection refused). */
QUELVO_API PlcResult QUELVO_CALL siemensPlc_open(PlcHandle* handle, const char* address);
/* Closes the link. Adds PLC_SYSTEM_ERROR (the system's close failed). */
QUELVO_API PlcResult QUELVO_CALL siemensPlc_close(PlcHandle handle);
/* Sets M bit 0..255 (the request carries no value). Adds PLC_OUT_OF_RANGE. */
QUELVO_API PlcResult QUELVO_CALL siemensPlc_setM(PlcHandle handle, int32_t bit);
/* Reads the 16 status bits as text, character 8k + i '1' when bit i of status
   byte k is set. text: at least 17 bytes; 16 characters and a NUL on PLC_OK,
   an empty text after a failure. */
QUELVO_API PlcResult QUELVO_CALL siemensPlc_getM(PlcHandle handle, char* text);
/* Sends a raw request given as hexadecimal text (white space allowed); the
   answer must repeat its first byte. Adds PLC_INVALID_ARGUMENT (text empty, of
   odd length or not hexadecimal). */
QUELVO_API PlcResult QUELVO_CALL siemensPlc_sendString(PlcHandle handle, const char* text);
/* Sends length bytes as a raw request, unchanged; the answer must repeat the
   first byte. Adds PLC_INVALID_ARGUMENT (length below 1). */
QUELVO_API PlcResult QUELVO_CALL siemensPlc_sendBytes(PlcHandle handle, const uint8_t* bytes, int32_t length);

/* ---- The conveyor cell, on any of the three families. A cell handle is the
   family's handle; each operation returns the family's result unchanged. */

/* Opens a cell on type (a PlcTypeCode) at address, at most 31 characters;
   *handle receives the cell's handle. Adds the results of the family's open,
   PLC_INVALID_ARGUMENT (another type), PLC_ALREADY_OPEN (this address text is
   open as a cell, or in the family: *handle receives that handle). */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_open(PlcHandle* handle, PlcType type, const char* address);
/* Closes the cell and its family link. Adds PLC_SYSTEM_ERROR (the family's
   close failed: the cell stays open). */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_close(PlcHandle handle);
/* Writes M bit 0..255 through the family's setM; a Siemens cell sets the bit
   whatever the value. Adds PLC_OUT_OF_RANGE. */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setM(PlcHandle handle, int32_t bit, int32_t value);
/* Sends a raw frame given as hexadecimal text through the family's
   sendString, whose results it adds. */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_sendCommand(PlcHandle handle, const char* text);
/* Reads D register reg into *value through the family's getD. Adds
   PLC_OUT_OF_RANGE, PLC_NOT_SUPPORTED (a Siemens cell; nothing is sent). */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_getData(PlcHandle handle, int32_t reg, int32_t* value);
/* Writes value to D register reg through the family's setD. Adds
   PLC_OUT_OF_RANGE, PLC_NOT_SUPPORTED (a Siemens cell; nothing is sent). */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setData(PlcHandle handle, int32_t reg, int32_t value);
/* Reads the cell's status bits and decodes them into *status (228 bytes);
   *status is left as it was after a failure, and is all zero when the PLC
   sent a text of another length. Adds the results of the family's getM. */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_getPlcStatus(PlcHandle handle, PlcStatus* status);
/* 1 when the 16 flags (status0 to status15) of *a and *b are equal, else 0;
   0 when either is null. Not a PlcResult; bitText is not compared. */
QUELVO_API int32_t QUELVO_CALL quelvoPlc_comparePlcStatus(const PlcStatus* a, const PlcStatus* b);
/* Test mode on (on not 0) or off: M9 on the Mitsubishi families, command bit 9
   (on) or 8 (off) on a Siemens cell. */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setTestMode(PlcHandle handle, int32_t on);

/* The mode setters: each writes value to its M bit, through quelvoPlc_setM. */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setTrafficMode(PlcHandle handle, int32_t value);   /* M7 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setBarcodeMode(PlcHandle handle, int32_t value);   /* M3 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setWeighMode(PlcHandle handle, int32_t value);     /* M11 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setNonClosedMode(PlcHandle handle, int32_t value); /* M117 */

/* The named commands: each writes 1 to its M bit, through quelvoPlc_setM. */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_initialize(PlcHandle handle);         /* M6 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_openDoor(PlcHandle handle);           /* M15 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_closeDoor(PlcHandle handle);          /* M16 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_readTagsSuccess(PlcHandle handle);    /* M91 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_readTagsFailed(PlcHandle handle);     /* M93 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_scanBarcodeSuccess(PlcHandle handle); /* M4 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_scanBarcodeFailed(PlcHandle handle);  /* M5 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_weighingCompleted(PlcHandle handle);  /* M10 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_a_forward(PlcHandle handle);          /* M22: section A forward */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_a_stop(PlcHandle handle);             /* M23 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_a_backOff(PlcHandle handle);          /* M24 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_b_forward(PlcHandle handle);          /* M20: section B forward */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_b_stop(PlcHandle handle);             /* M17 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_b_backOff(PlcHandle handle);          /* M21 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_b_rollback(PlcHandle handle);         /* M2 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_c_forward(PlcHandle handle);          /* M25: section C forward */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_c_stop(PlcHandle handle);             /* M26 */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_c_backOff(PlcHandle handle);          /* M27 */

#ifdef __cplusplus
}
#endif

#endif
