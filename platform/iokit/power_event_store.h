// Scheduled power events over an explicit store path and RTC alarm path. IOPMLib's public calls are
// thin wrappers that pass the paths fixed at build time and the caller's real user; tests pass
// temporary paths and any owner.
//
// Invariants:
// - the store is changed only by effective user root, inside a child that is root in all three user
//   and group IDs, in a session of its own (protected_child.h), under the exclusive lock on a file
//   only root can open, and only by atomic replacement (store_file.h);
// - nobody waits for the lock without bound: after the deadline a change gives kIOReturnBusy;
// - a store that cannot be read as our document is never overwritten;
// - events are kept sorted by time and to the whole second, at most kMaxPowerEvents of them and at
//   most kMaxPowerEventsPerUser of any one user but root;
// - a user other than root cancels only its own events;
// - the alarm is armed while the lock is held, so concurrent changes cannot interleave their
//   clear-then-set sequences;
// - the alarm is set relative to the RTC's own clock ("+seconds"), so that neither the time zone the
//   RTC keeps nor its drift moves the wake-up.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>

#include <sys/types.h>

namespace kestrin::iokit {

inline constexpr CFIndex kMaxPowerEvents = 1024;
inline constexpr CFIndex kMaxPowerEventsPerUser = 64;  // root is bounded by kMaxPowerEvents only
inline constexpr CFIndex kMaxIdentifierLength = 255;   // UTF-16 code units
inline constexpr unsigned kDefaultLockDeadlineMs = 5000;

// Writes `text` to the RTC alarm attribute at `path`. Returns 0 or an errno value; ENOENT means the
// machine has no such alarm. It runs in the child that makes the change, on the caller's memory
// (the caller waits, suspended, meanwhile).
using AlarmWriter = int (*)(const char *path, const char *text, void *context) noexcept;

// The real writer: opens the attribute without following a link at its last component and without
// creating it, writes `text` in one write; a plain file standing in for it is then cut to `text`.
int WriteAlarmFile(const char *path, const char *text, void *context) noexcept;

// What the RTC alarm is set to.
struct WakeAlarmReading {
    enum class State {
        kNoAlarm,  // the machine has no such alarm
        kOff,      // not set, or it has gone off
        kArmed,    // set: it goes off at firesAt
    };
    State state = State::kNoAlarm;
    CFAbsoluteTime firesAt = 0;  // by the system clock, to the second
};

// Reads the RTC alarm attribute at `alarmPath` at time `now`, without privilege and without changing
// anything. The kernel shows the alarm in the RTC's own seconds; the RTC's current reading
// ("since_epoch", beside the attribute) turns it into the system clock's time, so an RTC keeping local
// time or drifted reads right. A plain file standing in for the attribute holds what was last written
// to it: "+seconds" counts from the file's modification. Returns 0 or an errno value (EINVAL for a
// text that is no alarm); *reading is set only on success.
int ReadAlarmFile(const char *alarmPath, CFAbsoluteTime now, WakeAlarmReading *reading) noexcept;

// The current time, read when the alarm is set (a change may have waited for the lock since its `now`).
using Clock = CFAbsoluteTime (*)() noexcept;

struct PowerEventStoreConfig {
    const char *storePath;  // absolute path of the store file
    const char *alarmPath;  // the RTC wakealarm attribute, or a plain file standing in for it
    AlarmWriter writeAlarm = WriteAlarmFile;
    void *alarmContext = nullptr;
    unsigned lockDeadlineMs = kDefaultLockDeadlineMs;  // how long a change tries for the lock
    Clock clock = CFAbsoluteTimeGetCurrent;            // the alarm's offset is measured from it
};

// The calls behind IOPMSchedulePowerEvent, IOPMCancelScheduledPowerEvent and
// IOPMCopyScheduledPowerEvents, with the event's owner (the invoking real user) and the current time
// passed in. Scheduling and cancelling need effective user root and a single-threaded caller: they
// start the child that makes the change (vfork) and wait for it.
IOReturn SchedulePowerEventInStore(const PowerEventStoreConfig &config, CFDateRef date,
                                   CFStringRef identifier, CFStringRef type, uid_t owner,
                                   CFAbsoluteTime now) noexcept;
IOReturn CancelPowerEventInStore(const PowerEventStoreConfig &config, CFDateRef date, CFStringRef identifier,
                                 CFStringRef type, uid_t owner, CFAbsoluteTime now) noexcept;
CFArrayRef CopyPowerEventsInStore(const PowerEventStoreConfig &config, CFAbsoluteTime now) noexcept;

// Prunes the events that are past at `now` and sets the alarm to the earliest future one, or clears it:
// what a machine needs at boot and after each resume, when the event that woke it has gone by and
// nothing else would arm the next one. Needs effective user root and a single-threaded caller, as a
// change does; without a store folder (nothing ever scheduled) it touches nothing and succeeds.
IOReturn RearmPowerEventsInStore(const PowerEventStoreConfig &config, CFAbsoluteTime now) noexcept;

// The future events as CopyPowerEventsInStore gives them, with a status that tells an empty store from
// one that cannot be read: on success *events is an array (empty when there is no event, no store or
// no store folder yet) for the caller to release. Failures, *events untouched: kIOReturnNotPermitted
// (the folder or the file is not safe to use, or reading it was refused), kIOReturnIOError (not our
// document, or a failing call), kIOReturnNoMemory. Needs no privilege and takes no lock.
IOReturn ReadPowerEventsInStore(const PowerEventStoreConfig &config, CFAbsoluteTime now,
                                CFArrayRef *events) noexcept;

}  // namespace kestrin::iokit
