/* quelvo's vocabulary, written once: the result codes, the PLC type codes, every
   export and the cell's named commands. The library, its tools and the tests
   include it where they expand a table into whatever lists its rows.

   Each table is a macro taking the name of a row macro X, which it calls once
   per row, in order (an "X macro"). What cannot include it is checked against it:
   quelvo.h (its prototypes and enums, written out for C users and their tools)
   and exports/quelvo.def by exports_test, the bindings by their tests. */
#ifndef QUELVO_VOCABULARY_H
#define QUELVO_VOCABULARY_H

#include "quelvo.h"

/* Every answer is due within this many milliseconds of its request's send. */
#define QUELVO_ANSWER_DEADLINE_MS 3000

/* The digits of a numeric macro, as a string literal. */
#define QUELVO_TEXT_OF(value) #value
#define QUELVO_TEXT(value) QUELVO_TEXT_OF(value)

/* Every PlcResult: X(name, value, meaning). The values 8 and 10 to 13 are not used. */
#define QUELVO_RESULTS(X)                                                                                \
    X(PLC_OK, 0, "success")                                                                              \
    X(PLC_FAILED, 1, "the link could not be set up, or the PLC refused the request")                     \
    X(PLC_INVALID_ARGUMENT, 2, "invalid argument (address text, hexadecimal text, request or PLC type)") \
    X(PLC_NOT_SUPPORTED, 3, "not supported by this PLC family or address kind")                          \
    X(PLC_SYSTEM_ERROR, 4, "system failure (memory, socket option, port configuration or close)")        \
    X(PLC_TIMEOUT, 5, "no complete answer within " QUELVO_TEXT(QUELVO_ANSWER_DEADLINE_MS) " ms")         \
    X(PLC_BAD_RESPONSE, 6, "the answer failed its framing, checksum or transaction check")               \
    X(PLC_OUT_OF_RANGE, 7, "bit, register or value out of range")                                        \
    X(PLC_ALREADY_OPEN, 9, "a link with this address text is already open")                              \
    X(PLC_INVALID_HANDLE, 14, "no open link has this handle")                                            \
    X(PLC_DISCONNECTED, 15, "the peer closed the connection, or the device or network is gone")

/* Every PlcType, the back-end a cell is opened on: X(name, value). */
#define QUELVO_PLC_TYPES(X)   \
    X(PLC_TYPE_MITSUBISHI, 0) \
    X(PLC_TYPE_SIEMENS, 1)    \
    X(PLC_TYPE_MITSUBISHI_FX5U, 4)

/* The cell's named commands, each of which writes 1 to its M bit:
   C(export suffix after quelvoPlc_, M bit, quelvoctl's name, quelvoctl's help, Y).
   Y passes the caller's row macro through; QUELVO_CELL_COMMANDS(C) drops it. */
#define QUELVO_CELL_COMMAND_ROWS(C, Y)                                                      \
    C(initialize, 6, "initialize", "initialise the cell", Y)                                \
    C(openDoor, 15, "open-door", "open the door", Y)                                        \
    C(closeDoor, 16, "close-door", "close the door", Y)                                     \
    C(readTagsSuccess, 91, "read-tags-success", "report a successful tag reading", Y)       \
    C(readTagsFailed, 93, "read-tags-failed", "report a failed tag reading", Y)             \
    C(scanBarcodeSuccess, 4, "scan-barcode-success", "report a successful barcode scan", Y) \
    C(scanBarcodeFailed, 5, "scan-barcode-failed", "report a failed barcode scan", Y)       \
    C(weighingCompleted, 10, "weighing-completed", "report the weighing as completed", Y)   \
    C(a_forward, 22, "a-forward", "run section A forward", Y)                               \
    C(a_stop, 23, "a-stop", "stop section A", Y)                                            \
    C(a_backOff, 24, "a-back-off", "back section A off", Y)                                 \
    C(b_forward, 20, "b-forward", "run section B forward", Y)                               \
    C(b_stop, 17, "b-stop", "stop section B", Y)                                            \
    C(b_backOff, 21, "b-back-off", "back section B off", Y)                                 \
    C(b_rollback, 2, "b-rollback", "roll section B back", Y)                                \
    C(c_forward, 25, "c-forward", "run section C forward", Y)                               \
    C(c_stop, 26, "c-stop", "stop section C", Y)                                            \
    C(c_backOff, 27, "c-back-off", "back section C off", Y)

/* The cell's mode setters, each of which writes the caller's value to its M bit:
   C(export suffix, M bit, quelvoctl's name, quelvoctl's help, Y). */
#define QUELVO_CELL_MODE_ROWS(C, Y)                                 \
    C(setTrafficMode, 7, "traffic-mode", "set the traffic mode", Y) \
    C(setBarcodeMode, 3, "barcode-mode", "set the barcode mode", Y) \
    C(setWeighMode, 11, "weigh-mode", "set the weighing mode", Y)   \
    C(setNonClosedMode, 117, "non-closed-mode", "set the non-closed mode", Y)

/* Test mode, the one setter a family may carry its own way (Siemens: two command
   bits): X(export suffix, M bit, quelvoctl's name, help, what the help adds to the bit). */
#define QUELVO_CELL_TEST_MODE(X) \
    X(setTestMode, 9, "test-mode", "switch test mode on or off", "; Siemens: command bits 9 and 8")

/* The cell's sixteen status flags, status0 first: X(flag number, the M bit in
   which the cell program on a Mitsubishi PLC shows it, among M0-M159, on both
   Mitsubishi families; its label, as people read it). On Siemens flag k is
   bit k of the program's status word. */
#define QUELVO_CELL_FLAGS(X)         \
    X(0, 44, "cell ready")           \
    X(1, 39, "door open")            \
    X(2, 40, "door closed")          \
    X(3, 43, "test mode")            \
    X(4, 50, "A running forward")    \
    X(5, 51, "A backing off")        \
    X(6, 52, "B running forward")    \
    X(7, 53, "B backing off")        \
    X(8, 54, "C running forward")    \
    X(9, 55, "C backing off")        \
    X(10, 56, "tags read")           \
    X(11, 57, "tag reading failed")  \
    X(12, 60, "barcode scanned")     \
    X(13, 61, "barcode scan failed") \
    X(14, 62, "weighing completed")  \
    X(15, 63, "traffic mode")

/* A row's parts, for the lists the library and the tools expand it into. */
#define QUELVO_FLAG_M_BIT(flag, mBit, label) mBit,
#define QUELVO_FLAG_LABEL(flag, mBit, label) label,

#define QUELVO_ROW_WITHOUT_PASS(suffix, bit, name, help, X) X(suffix, bit, name, help)
/* C(export suffix, M bit, quelvoctl's name, quelvoctl's help) */
#define QUELVO_CELL_COMMANDS(C) QUELVO_CELL_COMMAND_ROWS(QUELVO_ROW_WITHOUT_PASS, C)
#define QUELVO_CELL_MODES(C) QUELVO_CELL_MODE_ROWS(QUELVO_ROW_WITHOUT_PASS, C)

/* The exports, per family: X(return type, name, (parameters), bytes of arguments a
   32-bit stdcall call pops, the N of its decorated name _name@N). */
#define QUELVO_FX_EXPORTS(X)                                                               \
    X(PlcResult, mitsubishiPlc_open, (PlcHandle * handle, const char* address), 8)         \
    X(PlcResult, mitsubishiPlc_close, (PlcHandle handle), 4)                               \
    X(PlcResult, mitsubishiPlc_setM, (PlcHandle handle, int32_t bit, int32_t value), 12)   \
    X(PlcResult, mitsubishiPlc_getM, (PlcHandle handle, char* text), 8)                    \
    X(PlcResult, mitsubishiPlc_setD, (PlcHandle handle, int32_t reg, int32_t value), 12)   \
    X(PlcResult, mitsubishiPlc_getD, (PlcHandle handle, int32_t reg, int32_t * value), 12) \
    X(PlcResult, mitsubishiPlc_sendString, (PlcHandle handle, const char* text), 8)        \
    X(PlcResult, mitsubishiPlc_sendBytes, (PlcHandle handle, const uint8_t* bytes, int32_t length), 12)

#define QUELVO_FX5U_EXPORTS(X)                                                                 \
    X(PlcResult, mitsubishiFX5UPlc_open, (PlcHandle * handle, const char* address), 8)         \
    X(PlcResult, mitsubishiFX5UPlc_close, (PlcHandle handle), 4)                               \
    X(PlcResult, mitsubishiFX5UPlc_setM, (PlcHandle handle, int32_t bit, int32_t value), 12)   \
    X(PlcResult, mitsubishiFX5UPlc_getM, (PlcHandle handle, char* text), 8)                    \
    X(PlcResult, mitsubishiFX5UPlc_setD, (PlcHandle handle, int32_t reg, int32_t value), 12)   \
    X(PlcResult, mitsubishiFX5UPlc_getD, (PlcHandle handle, int32_t reg, int32_t * value), 12) \
    X(PlcResult, mitsubishiFX5UPlc_sendString, (PlcHandle handle, const char* text), 8)        \
    X(PlcResult, mitsubishiFX5UPlc_sendBytes, (PlcHandle handle, const uint8_t* bytes, int32_t length), 12)

#define QUELVO_SIEMENS_EXPORTS(X)                                                \
    X(PlcResult, siemensPlc_open, (PlcHandle * handle, const char* address), 8)  \
    X(PlcResult, siemensPlc_close, (PlcHandle handle), 4)                        \
    X(PlcResult, siemensPlc_setM, (PlcHandle handle, int32_t bit), 8)            \
    X(PlcResult, siemensPlc_getM, (PlcHandle handle, char* text), 8)             \
    X(PlcResult, siemensPlc_sendString, (PlcHandle handle, const char* text), 8) \
    X(PlcResult, siemensPlc_sendBytes, (PlcHandle handle, const uint8_t* bytes, int32_t length), 12)

#define QUELVO_COMMAND_EXPORT(suffix, bit, name, help, X) X(PlcResult, quelvoPlc_##suffix, (PlcHandle handle), 4)
#define QUELVO_MODE_EXPORT(suffix, bit, name, help, X) \
    X(PlcResult, quelvoPlc_##suffix, (PlcHandle handle, int32_t value), 8)

/* The cell: its own operations, then test mode, the mode setters and the commands. */
#define QUELVO_CELL_EXPORTS(X)                                                                \
    X(PlcResult, quelvoPlc_open, (PlcHandle * handle, PlcType type, const char* address), 12) \
    X(PlcResult, quelvoPlc_close, (PlcHandle handle), 4)                                      \
    X(PlcResult, quelvoPlc_setM, (PlcHandle handle, int32_t bit, int32_t value), 12)          \
    X(PlcResult, quelvoPlc_sendCommand, (PlcHandle handle, const char* text), 8)              \
    X(PlcResult, quelvoPlc_getData, (PlcHandle handle, int32_t reg, int32_t * value), 12)     \
    X(PlcResult, quelvoPlc_setData, (PlcHandle handle, int32_t reg, int32_t value), 12)       \
    X(PlcResult, quelvoPlc_getPlcStatus, (PlcHandle handle, PlcStatus * status), 8)           \
    X(int32_t, quelvoPlc_comparePlcStatus, (const PlcStatus* a, const PlcStatus* b), 8)       \
    X(PlcResult, quelvoPlc_setTestMode, (PlcHandle handle, int32_t on), 8)                    \
    QUELVO_CELL_MODE_ROWS(QUELVO_MODE_EXPORT, X)                                              \
    QUELVO_CELL_COMMAND_ROWS(QUELVO_COMMAND_EXPORT, X)

/* Every export, in the order of exports/quelvo.def. */
#define QUELVO_EXPORTS(X)     \
    QUELVO_FX_EXPORTS(X)      \
    QUELVO_FX5U_EXPORTS(X)    \
    QUELVO_SIEMENS_EXPORTS(X) \
    QUELVO_CELL_EXPORTS(X)

#endif
