// Scheduled power events over an explicit store path and RTC alarm path. IOPMLib's public calls are
// thin wrappers that pass the paths fixed at build time; tests pass temporary ones.
//
// Invariants:
// - the store is changed only by effective user root, under the folder's exclusive lock, and only by
//   atomic replacement (store_file.h);
// - a store that cannot be read as our document is never overwritten;
// - events are kept sorted by time and to the whole second, at most kMaxPowerEvents of them;
// - the alarm is armed while the lock is held, so concurrent changes cannot interleave their
//   clear-then-set sequences.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>

namespace kestrin::iokit {

inline constexpr CFIndex kMaxPowerEvents = 1024;
inline constexpr CFIndex kMaxIdentifierLength = 255;  // UTF-16 code units

// Writes `text` to the RTC alarm attribute at `path`. Returns 0 or an errno value; ENOENT means the
// machine has no such alarm.
using AlarmWriter = int (*)(const char *path, const char *text, void *context) noexcept;

// The real writer: opens the attribute without following a link at its last component and without
// creating it, writes `text` in one write.
int WriteAlarmFile(const char *path, const char *text, void *context) noexcept;

struct PowerEventStoreConfig {
    const char *store_path;  // absolute path of the store file
    const char *alarm_path;  // the RTC wakealarm attribute, or a plain file standing in for it
    AlarmWriter write_alarm = WriteAlarmFile;
    void *alarm_context = nullptr;
};

// The calls behind IOPMSchedulePowerEvent, IOPMCancelScheduledPowerEvent and
// IOPMCopyScheduledPowerEvents, with the current time passed in.
IOReturn SchedulePowerEventInStore(const PowerEventStoreConfig &config, CFDateRef date,
                                   CFStringRef identifier, CFStringRef type, CFAbsoluteTime now) noexcept;
IOReturn CancelPowerEventInStore(const PowerEventStoreConfig &config, CFDateRef date, CFStringRef identifier,
                                 CFStringRef type, CFAbsoluteTime now) noexcept;
CFArrayRef CopyPowerEventsInStore(const PowerEventStoreConfig &config, CFAbsoluteTime now) noexcept;

}  // namespace kestrin::iokit
