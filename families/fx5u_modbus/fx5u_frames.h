// The Modbus TCP requests of the FX5U family and the decoding of their answers.
#pragma once

#include <stdint.h>

const int kFx5uRequestSize = 12;     // 7-byte MBAP header and a 5-byte PDU
const int kFx5uHeaderSize = 7;       // MBAP header of an answer
const int kFx5uAnswerSize = 260;     // the largest Modbus TCP frame: 7 + 253 PDU bytes
const int kFx5uLargestLength = 254;  // length field of that frame: unit and PDU
const int kFx5uSmallestLength = 2;   // a unit and a function code
const int kFx5uMinimumRequest = 8;   // header and function code
const int kFx5uMTextBits = 160;
const int kFx5uMTextSize = kFx5uMTextBits + 1;
const uint8_t kFx5uUnitId = 1;
const uint8_t kFx5uExceptionFlag = 0x80;
const uint16_t kFx5uCoilOn = 0xFF00;
const uint16_t kFx5uCoilOff = 0x0000;

enum Fx5uFunction : uint8_t {
    FX5U_READ_COILS = 0x01,
    FX5U_READ_HOLDING_REGISTERS = 0x03,
    FX5U_WRITE_SINGLE_COIL = 0x05,
    FX5U_WRITE_SINGLE_REGISTER = 0x06,
};

uint16_t readBigEndian16(const uint8_t* bytes);

// Fills the 12 bytes of a request to unit 1.
void buildFx5uRequest(uint8_t* request, uint16_t transaction, uint8_t function, uint16_t address, uint16_t value);

// The 160 characters of M0..M159 and a NUL from a Read Coils answer (kFx5uAnswerSize bytes).
void decodeMText(const uint8_t* answer, char* text);

// The register of a Read Holding Registers answer (kFx5uAnswerSize bytes); 65535 for a
// byte count other than 1 or 2.
int32_t decodeRegisterValue(const uint8_t* answer);
