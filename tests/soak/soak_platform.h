// The soak's watch on the library through the platform table: live heap
// blocks, sockets and serial ports (for the leak check), the end of each
// thread's last send or write (for the deadline check), and the console and
// error lines, counted instead of printed.
#pragma once

#include <stdint.h>

namespace soak {

// Milliseconds of a monotonic clock.
int64_t steadyMs();

struct PlatformWatch {
    // Wraps the entries; call once, before libraryAttach.
    static void install();
    static long liveBlocks();
    static long liveSockets();
    static long livePorts();
    static long consoleLines();
    static long errorLines();
    // Forgets this thread's last send, before a call.
    static void beginCall();
    // When this thread's last send or write since beginCall returned; -1 when none.
    static int64_t lastSendEndMs();
};

}  // namespace soak
