// Schedules one event in a store under whatever limits it was started with, as the privileged tool
// would, and prints the IOReturn in hex. Built static and uninstrumented like the tool, so that a
// test can run a change under the tool's own data and stack limits.
//
//   iokit_store_limit_driver STORE IDENTIFIER DATE NOW
#include <cstdio>
#include <cstdlib>

#include "power_event_store.h"

int main(int argc, char **argv) {
    if (argc != 5) return 2;
    CFDateRef date = CFDateCreate(kCFAllocatorDefault, std::strtod(argv[3], nullptr));
    CFStringRef identifier = CFStringCreateWithCString(kCFAllocatorDefault, argv[2], kCFStringEncodingUTF8);
    if (date == nullptr || identifier == nullptr) return 3;
    kestrin::iokit::PowerEventStoreConfig config{argv[1], "/nonexistent/wakealarm"};
    IOReturn status = kestrin::iokit::SchedulePowerEventInStore(
        config, date, identifier, CFSTR("wakepoweron"), 0, std::strtod(argv[4], nullptr));
    std::printf("%08x\n", static_cast<unsigned>(status));
    return 0;
}
