// kestrin-rearm: sets the RTC alarm to the earliest scheduled wake-up and prunes the events that have
// gone by. The systemd unit runs it at boot and the system-sleep hook after every resume, as root: once
// the event that woke the machine is past, nothing else would arm the next one until somebody changed
// the store. Takes no argument and reads nothing but the store; silent on success.
#include <IOKit/IOReturn.h>

#include <unistd.h>
#include <cstdio>

#include "wake_alarm.h"

namespace {

const char *Reason(IOReturn status) noexcept {
    switch (status) {
        case kIOReturnNotPrivileged:
            return "it must run as root";
        case kIOReturnNotPermitted:
            return "the event store's folder or file is not safe to use";
        case kIOReturnBusy:
            return "the event store stayed locked";
        case kIOReturnIOError:
            return "the event store or the RTC alarm could not be read or written";
        case kIOReturnNoMemory:
            return "out of memory";
        case kIOReturnNoResources:
            return "no process could be started";
        default:
            return "an unexpected failure";
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s\n", argv[0]);
        return 2;
    }
    const IOReturn status = kestrin::iokit::RearmScheduledPowerEvents();
    if (status == kIOReturnSuccess) return 0;
    std::fprintf(stderr, "%s: the RTC alarm was not re-armed: %s (0x%08X)\n", argv[0], Reason(status),
                 static_cast<unsigned>(status));
    return 1;
}
