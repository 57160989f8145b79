/* quelvo: drive the PLC of a conveyor cell through plain C exports.
   Every export returns a PlcResult (comparePlcStatus returns 1 or 0). */
#ifndef QUELVO_H
#define QUELVO_H

#include <stddef.h>
#include <stdint.h>

#include "quelvo_vocabulary.h"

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

/* The result codes (QUELVO_RESULTS in quelvo_vocabulary.h: name, value, meaning). */
#define QUELVO_RESULT_ENUMERATOR(name, value, meaning) name = value,
enum { QUELVO_RESULTS(QUELVO_RESULT_ENUMERATOR) };
#undef QUELVO_RESULT_ENUMERATOR

/* The back-ends a cell is opened on (QUELVO_PLC_TYPES). */
#define QUELVO_TYPE_ENUMERATOR(name, value) name = value,
enum { QUELVO_PLC_TYPES(QUELVO_TYPE_ENUMERATOR) };
#undef QUELVO_TYPE_ENUMERATOR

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

/* The exports (the tables in quelvo_vocabulary.h): each one
   QUELVO_API type QUELVO_CALL name(parameters); */
#define QUELVO_DECLARE_EXPORT(type, name, parameters, bytes) QUELVO_API type QUELVO_CALL name parameters;

/* FX programming-port family: serial ("COM3:9600", "/dev/ttyUSB0:9600") or TCP ("192.168.0.10:5000"):
   open, close, setM, getM, setD, getD, sendString, sendBytes. */
QUELVO_FX_EXPORTS(QUELVO_DECLARE_EXPORT)

/* FX5U family over Modbus TCP ("192.168.0.10:502"): the same operations, prefix mitsubishiFX5UPlc_. */
QUELVO_FX5U_EXPORTS(QUELVO_DECLARE_EXPORT)

/* Siemens family over its command protocol ("192.168.0.20:2000"): no D registers, setM(handle, bit). */
QUELVO_SIEMENS_EXPORTS(QUELVO_DECLARE_EXPORT)

/* The conveyor cell: open on a PlcType, the family's operations, the status, test
   mode, the mode setters (quelvoPlc_setTrafficMode ...) and the named commands
   (quelvoPlc_openDoor ...), each of which writes its M bit. */
QUELVO_CELL_EXPORTS(QUELVO_DECLARE_EXPORT)

#undef QUELVO_DECLARE_EXPORT

#ifdef __cplusplus
}
#endif

#endif
