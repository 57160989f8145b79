// The address texts of an open: "host:port" for TCP, "name:baud" for a serial port.
#pragma once

#include <stdint.h>

// The size of the host or port name buffers, with the terminating zero.
const int kHostTextSize = 50;

// A text whose first character is '/', 'C' or 'c' names a serial port.
bool isSerialAddress(const char* address);

// "host:port": a host of 1..49 characters before the first colon, then a
// port 0..65535 read as %d reads a number; anything may follow it.
bool parseTcpAddress(const char* address, char* host, uint16_t* port);

// "%[^:]:%d" into a kHostTextSize-byte name: a name of 1..49 characters
// before the first colon, then a decimal number that fits 32 bits; anything
// may follow it.
bool parseSerialAddress(const char* address, char* name, int32_t* baudRate);
