// Watches, from every thread, each use of a socket or serial port through the
// platform table: a call on a descriptor after its close, or a close while
// another call on it is still in progress, is a violation.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/platform/platform.h"

namespace plc_links {

class DescriptorWatch {
public:
    DescriptorWatch();
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    std::vector<std::string> violations() const;
    int shutdowns() const;

    // Called on the threads marked with markThread() before each lock enter.
    void onLockEnter(std::function<void(PlatformLock*)> hook);
    static void markThread(bool on);
};

}  // namespace plc_links
