// Frames of the FX programming-port protocol: control bytes, the checksum,
// the request builders and the decoding of the answers.
#pragma once

#include <stdint.h>

#include "quelvo.h"

const uint8_t kFxEnq = 0x05;
const uint8_t kFxAck = 0x06;
const uint8_t kFxNak = 0x15;
const uint8_t kFxStx = 0x02;
const uint8_t kFxTcpStart = 0x82;  // STX with bit 7 set, on TCP links
const uint8_t kFxEtx = 0x03;

const int kFxForceRequestSize = 9;
const int kFxReadRequestSize = 11;
const int kFxWriteRequestSize = 15;
const int kFxControlAnswerSize = 1;
const int kFxMBlockAnswerSize = 44;
const int kFxRegisterAnswerSize = 8;
const int kFxMTextBits = 160;
const int kFxMTextSize = kFxMTextBits + 1;

// The two checksum characters of a body (the bytes after the start byte, up
// to and including the ETX): their sum modulo 256 as two hexadecimal digits.
struct FxChecksum {
    uint8_t high;
    uint8_t low;
};
FxChecksum fxChecksum(const uint8_t* bytes, int32_t count);
// Whether the last two of `length` bytes are the checksum of bytes 1..length-3.
bool fxChecksumMatches(const uint8_t* frame, int32_t length);

// The start byte of a request built for a link of this kind.
uint8_t fxStartByte(int32_t kind);

// Request builders; each fills a buffer of exactly its size.
void buildFxForceRequest(uint8_t* request, uint8_t start, uint32_t bit, bool on);
void buildFxReadMRequest(uint8_t* request, uint8_t start);
void buildFxWriteDRequest(uint8_t* request, uint8_t start, uint16_t deviceAddress, uint16_t value);
void buildFxReadDRequest(uint8_t* request, uint8_t start, uint16_t deviceAddress);

// The device address of a D register, false when it does not fit the four
// characters of a request.
bool fxRegisterAddress(int32_t reg, uint16_t* deviceAddress);

// The 160 characters of M0..M159 and a NUL from a framed 44-byte answer.
void decodeFxMBlock(const uint8_t* answer, char* text);
// The register value of a framed 8-byte answer; false unless its four data
// characters are hexadecimal digits.
bool decodeFxRegister(const uint8_t* answer, int32_t* value);
