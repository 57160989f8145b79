// Every slot of the platform table, once, for the test wrappers that stand
// between the library and the backend: a slot added to or removed from
// PlatformOps is added to or removed from this list, one line, and every
// wrapper built on Forwarding follows.
#pragma once

#include <stddef.h>

#include "runtime/platform/platform.h"

// X(slot, result, (parameters), (arguments)), in the order of PlatformOps.
#define PLATFORM_SLOTS(X)                                                                                        \
    X(allocate, void*, (size_t size), (size))                                                                    \
    X(reallocate, void*, (void* block, size_t size), (block, size))                                              \
    X(release, void, (void* block), (block))                                                                     \
    X(lockInit, int, (PlatformLock * lock), (lock))                                                              \
    X(lockEnter, void, (PlatformLock * lock), (lock))                                                            \
    X(lockLeave, void, (PlatformLock * lock), (lock))                                                            \
    X(lockDelete, void, (PlatformLock * lock), (lock))                                                           \
    X(sleepMs, void, (uint32_t ms), (ms))                                                                        \
    X(yieldThread, void, (), ())                                                                                 \
    X(processorCount, int, (), ())                                                                               \
    X(condInit, int, (PlatformCond * cond), (cond))                                                              \
    X(condWait, void, (PlatformCond * cond, PlatformLock * lock), (cond, lock))                                  \
    X(condSignal, void, (PlatformCond * cond), (cond))                                                           \
    X(condBroadcast, void, (PlatformCond * cond), (cond))                                                        \
    X(condDelete, void, (PlatformCond * cond), (cond))                                                           \
    X(consoleWrite, void, (const char* text), (text))                                                            \
    X(consoleFlush, void, (), ())                                                                                \
    X(errorWrite, void, (const char* text), (text))                                                              \
    X(socketStartup, int, (uint16_t requested, uint16_t * granted), (requested, granted))                        \
    X(socketCleanup, int, (), ())                                                                                \
    X(socketLastError, int, (), ())                                                                              \
    X(setSocketLastError, void, (int code), (code))                                                              \
    X(parseIPv4, int, (const char* text, uint32_t* address), (text, address))                                    \
    X(socketCreateStream, PlatformSocket, (), ())                                                                \
    X(socketSetNoDelay, int, (PlatformSocket sock, int on), (sock, on))                                          \
    X(socketSetTimeout, int, (PlatformSocket sock, PlatformSocketTimeout which, uint32_t ms), (sock, which, ms)) \
    X(socketConnect, int, (PlatformSocket sock, uint32_t address, uint16_t port), (sock, address, port))         \
    X(socketClose, int, (PlatformSocket sock), (sock))                                                           \
    X(socketShutdown, int, (PlatformSocket sock), (sock))                                                        \
    X(socketSend, int, (PlatformSocket sock, const void* data, int length), (sock, data, length))                \
    X(socketReceive, int, (PlatformSocket sock, void* buffer, int length), (sock, buffer, length))               \
    X(socketReceiveNoWait, int, (PlatformSocket sock, void* buffer, int length), (sock, buffer, length))         \
    X(socketWaitReadable, int, (PlatformSocket sock, uint32_t timeoutMs), (sock, timeoutMs))                     \
    X(serialOpen, PlatformHandle, (const char* name), (name))                                                    \
    X(serialSetupQueues, int, (PlatformHandle port, uint32_t in, uint32_t out), (port, in, out))                 \
    X(serialPurge, int, (PlatformHandle port, uint32_t flags), (port, flags))                                    \
    X(serialSetLine, int, (PlatformHandle port, int32_t baudRate), (port, baudRate))                             \
    X(serialSetTimeouts, int, (PlatformHandle port, uint32_t readMs), (port, readMs))                            \
    X(serialWrite, int, (PlatformHandle port, const void* data, uint32_t length, uint32_t* written),             \
      (port, data, length, written))                                                                             \
    X(serialRead, int, (PlatformHandle port, void* buffer, uint32_t length, uint32_t* read, uint32_t maxWaitMs), \
      (port, buffer, length, read, maxWaitMs))                                                                   \
    X(serialCancelIo, int, (PlatformHandle port), (port))                                                        \
    X(serialInterrupt, int, (PlatformHandle port), (port))                                                       \
    X(serialClose, int, (PlatformHandle port), (port))                                                           \
    X(lastSystemError, uint32_t, (), ())                                                                         \
    X(setLastSystemError, void, (uint32_t code), (code))                                                         \
    X(systemTimeAsFileTime, uint64_t, (), ())                                                                    \
    X(steadyClockMs, int64_t, (), ())                                                                            \
    X(localTime, int, (int64_t seconds, PlatformLocalTime * out), (seconds, out))                                \
    X(fileAttributes, uint32_t, (const char* path), (path))                                                      \
    X(fullPath, char*, (const char* path, int* errnoOut), (path, errnoOut))                                      \
    X(makeDirectory, int, (const char* path), (path))                                                            \
    X(fileOpenAppend, PlatformFile, (const char* path), (path))                                                  \
    X(fileWrite, int, (PlatformFile file, const char* text), (file, text))                                       \
    X(fileFlush, int, (PlatformFile file), (file))                                                               \
    X(fileClose, int, (PlatformFile file), (file))

namespace platform_slots {

// Each entry of the list turns into "+1", so the list expands to a sum such as 0 +1 +1 +1. The
// leading 0 at the place of use keeps the expression valid even for an empty list.
#define PLATFORM_SLOTS_ONE(slot, result, parameters, arguments) +1
// Turns a slot into its position in PlatformOps: the byte offset divided by the size of one
// function pointer, giving 0 for the first member, 1 for the second and so on. The division binds
// tighter than the plus signs, so the expanded list is a plain sum of positions.
#define PLATFORM_SLOTS_OFFSET(slot, result, parameters, arguments) +offsetof(PlatformOps, slot) / sizeof(void (*)())
// The number of entries in the list, worked out at compile time. Both assertions below build on
// it, so no count has to be kept up by hand when a slot is added or removed. The size check also
// relies on PlatformOps holding nothing but function pointers of one size; a data member added
// there would break the build.
const size_t kSlots = 0 PLATFORM_SLOTS(PLATFORM_SLOTS_ONE);
// A slot of PlatformOps missing here, or one named twice, makes this fail to build.
static_assert(sizeof(PlatformOps) == kSlots * sizeof(void (*)()), "PLATFORM_SLOTS lists every slot of PlatformOps");
// Equal counts alone would let one slot be listed twice while another is left out, so the
// positions are summed as well. For four slots the sum must be 0+1+2+3 = 6, which is 4*3/2; naming
// the second slot twice and the third not at all gives 0+1+1+3 = 5, and the build stops. The sum
// does not depend on the order of the entries, and neither does table(), which assigns by name.
static_assert((0 PLATFORM_SLOTS(PLATFORM_SLOTS_OFFSET)) == kSlots * (kSlots - 1) / 2,
              "PLATFORM_SLOTS names each slot of PlatformOps once");
#undef PLATFORM_SLOTS_OFFSET
#undef PLATFORM_SLOTS_ONE

// A wrapper of the platform table: Wrapper declares a static function for
// each slot it watches or changes, named as the slot, and a static real()
// giving the table it stands in front of; every other slot forwards to real().
template <class Wrapper>
struct Forwarding {
// The parameters and arguments entries bring their own parentheses, so they can be pasted straight
// after the slot name. For allocate this yields: static void* allocate(size_t size) { return
// Wrapper::real().allocate(size); }. The same form serves the slots without a result, because C++
// lets a void function return a void expression. real() is asked anew on every call, so a wrapper
// may fill the table behind it after this code is compiled in, but before the first call.
#define PLATFORM_SLOTS_FORWARD(slot, result, parameters, arguments) \
    static result slot parameters { return Wrapper::real().slot arguments; }
    // Wrapper is meant to derive from Forwarding<Wrapper>, so that a function it declares itself
    // hides the forwarder of the same name. Such a function replaces the operation entirely and
    // has to call real() when the real one should still run. real() must give a table saved before
    // the wrapper was installed: if it gave the one now holding these forwarders, each of them
    // would call itself without end.
    PLATFORM_SLOTS(PLATFORM_SLOTS_FORWARD)
#undef PLATFORM_SLOTS_FORWARD

    // The table of Wrapper's functions, slot by slot.
    static PlatformOps table() {
        // Starts with null pointers, and the list below then fills the slots; the assertions above
        // are what keep a slot from staying null unnoticed. The table is only built and returned
        // here, so putting it in force, and restoring the former one, is left to the caller.
        PlatformOps ops = {};
// Taking the address through Wrapper, not Forwarding, is what selects the wrapper's own function
// where it has one and the inherited forwarder otherwise. A replacement whose signature differs
// from the slot's fails to compile at this assignment. One whose name matches no slot is never put
// in the table, so the spelling has to be exact. The functions must also be accessible from here,
// as they are in a struct with public members.
#define PLATFORM_SLOTS_ASSIGN(slot, result, parameters, arguments) ops.slot = &Wrapper::slot;
        // No separators stand between the entries of the list, which is why the macro above
        // carries its own semicolon. The whole list becomes one assignment per slot, beginning
        // with ops.allocate = &Wrapper::allocate;.
        PLATFORM_SLOTS(PLATFORM_SLOTS_ASSIGN)
#undef PLATFORM_SLOTS_ASSIGN
        return ops;
    }
};

}  // namespace platform_slots
