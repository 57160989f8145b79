/* quelvo: drive the PLC of a conveyor cell through plain C exports.
   Every export returns a PlcResult (comparePlcStatus returns 1 or 0). */
#ifndef QUELVO_H
#define QUELVO_H

#include <stddef.h>
#include <stdint.h>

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

/* Every answer is due within this many milliseconds of its request's send. */
#define QUELVO_ANSWER_DEADLINE_MS 3000

typedef int32_t PlcHandle;
typedef int32_t PlcResult;
typedef int32_t PlcType;

enum {
    PLC_OK = 0,
    PLC_FAILED = 1,
    PLC_INVALID_ARGUMENT = 2,
    PLC_NOT_SUPPORTED = 3,
    PLC_SYSTEM_ERROR = 4,
    PLC_TIMEOUT = 5,
    PLC_BAD_RESPONSE = 6,
    PLC_OUT_OF_RANGE = 7,
    PLC_ALREADY_OPEN = 9,
    PLC_INVALID_HANDLE = 14,
    PLC_DISCONNECTED = 15
};

enum {
    PLC_TYPE_MITSUBISHI = 0,
    PLC_TYPE_SIEMENS = 1,
    PLC_TYPE_MITSUBISHI_FX5U = 4
};

/* The decoded cell status; 228 bytes, every field on a 4-byte boundary. */
typedef struct PlcStatus {
    char bitText[164];
    int32_t status0;
    int32_t status1;
    int32_t status2;
    int32_t status3;
    int32_t status4;
    int32_t status5;
    int32_t status6;
    int32_t status7;
    int32_t status8;
    int32_t status9;
    int32_t status10;
    int32_t status11;
    int32_t status12;
    int32_t status13;
    int32_t status14;
    int32_t status15;
} PlcStatus;

#ifdef __cplusplus
#define QUELVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QUELVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
QUELVO_STATIC_ASSERT(sizeof(PlcStatus) == 228, "PlcStatus is 228 bytes");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, bitText) == 0, "bitText at 0");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status0) == 164, "status0 at 164");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status1) == 168, "status1 at 168");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status2) == 172, "status2 at 172");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status3) == 176, "status3 at 176");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status4) == 180, "status4 at 180");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status5) == 184, "status5 at 184");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status6) == 188, "status6 at 188");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status7) == 192, "status7 at 192");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status8) == 196, "status8 at 196");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status9) == 200, "status9 at 200");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status10) == 204, "status10 at 204");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status11) == 208, "status11 at 208");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status12) == 212, "status12 at 212");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status13) == 216, "status13 at 216");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status14) == 220, "status14 at 220");
QUELVO_STATIC_ASSERT(offsetof(PlcStatus, status15) == 224, "status15 at 224");

/* FX programming-port family: serial ("COM3:9600", "/dev/ttyUSB0:9600") or TCP ("192.168.0.10:5000"). */
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_open(PlcHandle* handle, const char* address);
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_close(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_setM(PlcHandle handle, int32_t bit, int32_t value);
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_getM(PlcHandle handle, char* text);
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_setD(PlcHandle handle, int32_t reg, int32_t value);
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_getD(PlcHandle handle, int32_t reg, int32_t* value);
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_sendString(PlcHandle handle, const char* text);
QUELVO_API PlcResult QUELVO_CALL mitsubishiPlc_sendBytes(PlcHandle handle, const uint8_t* bytes, int32_t length);

/* FX5U family over Modbus TCP ("192.168.0.10:502"). */
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_open(PlcHandle* handle, const char* address);
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_close(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_setM(PlcHandle handle, int32_t bit, int32_t value);
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_getM(PlcHandle handle, char* text);
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_setD(PlcHandle handle, int32_t reg, int32_t value);
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_getD(PlcHandle handle, int32_t reg, int32_t* value);
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_sendString(PlcHandle handle, const char* text);
QUELVO_API PlcResult QUELVO_CALL mitsubishiFX5UPlc_sendBytes(PlcHandle handle, const uint8_t* bytes, int32_t length);

/* Siemens family over its command protocol ("192.168.0.20:2000"). */
QUELVO_API PlcResult QUELVO_CALL siemensPlc_open(PlcHandle* handle, const char* address);
QUELVO_API PlcResult QUELVO_CALL siemensPlc_close(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL siemensPlc_setM(PlcHandle handle, int32_t bit);
QUELVO_API PlcResult QUELVO_CALL siemensPlc_getM(PlcHandle handle, char* text);
QUELVO_API PlcResult QUELVO_CALL siemensPlc_sendString(PlcHandle handle, const char* text);
QUELVO_API PlcResult QUELVO_CALL siemensPlc_sendBytes(PlcHandle handle, const uint8_t* bytes, int32_t length);

/* The conveyor cell. */
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_open(PlcHandle* handle, PlcType type, const char* address);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_close(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setM(PlcHandle handle, int32_t bit, int32_t value);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_sendCommand(PlcHandle handle, const char* text);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_getData(PlcHandle handle, int32_t reg, int32_t* value);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setData(PlcHandle handle, int32_t reg, int32_t value);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_getPlcStatus(PlcHandle handle, PlcStatus* status);
QUELVO_API int32_t QUELVO_CALL quelvoPlc_comparePlcStatus(const PlcStatus* a, const PlcStatus* b);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setTestMode(PlcHandle handle, int32_t on);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setTrafficMode(PlcHandle handle, int32_t value);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setBarcodeMode(PlcHandle handle, int32_t value);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setWeighMode(PlcHandle handle, int32_t value);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_setNonClosedMode(PlcHandle handle, int32_t value);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_initialize(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_openDoor(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_closeDoor(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_readTagsSuccess(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_readTagsFailed(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_scanBarcodeSuccess(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_scanBarcodeFailed(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_weighingCompleted(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_a_forward(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_a_stop(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_a_backOff(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_b_forward(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_b_stop(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_b_backOff(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_b_rollback(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_c_forward(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_c_stop(PlcHandle handle);
QUELVO_API PlcResult QUELVO_CALL quelvoPlc_c_backOff(PlcHandle handle);

#ifdef __cplusplus
}
#endif

#endif
