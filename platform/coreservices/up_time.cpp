// UpTime: the monotonic clock in nanoseconds, made strictly increasing, so that two readings in one
// process never give the same value (names formed from readings never repeat).
#include <CoreServices/DriverServices.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<uint64_t> lastReading{0};

uint64_t ClockNanoseconds() {
    struct timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

AbsoluteTime UpTime(void) noexcept {
    const uint64_t clock = ClockNanoseconds();
    uint64_t previous = lastReading.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = clock > previous ? clock : previous + 1;
    } while (!lastReading.compare_exchange_weak(previous, next, std::memory_order_relaxed));
    AbsoluteTime reading;
    reading.lo = static_cast<UInt32>(next);
    reading.hi = static_cast<UInt32>(next >> 32);
    return reading;
}
