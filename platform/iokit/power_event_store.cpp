#include "power_event_store.h"

#include <IOKit/pwr_mgt/IOPMLib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "../common/cf_owner.h"
#include "protected_child.h"
#include "store_file.h"

namespace kestrin::iokit {

namespace {

// The latest second that the XML date form can carry, 9999-12-31T23:59:59Z.
constexpr CFAbsoluteTime kLatestEventTime = 252423993599.0;

// The largest valid user ID; (uid_t)-1 means "no user" to the system calls.
constexpr SInt64 kLargestOwner = 0xFFFFFFFE;

bool HasType(CFTypeRef value, CFTypeID type) noexcept {
    return value != nullptr && CFGetTypeID(value) == type;
}

// ---- Arguments ----

bool IsSupportedType(CFStringRef type) noexcept {
    return CFEqual(type, CFSTR(kIOPMAutoWake)) || CFEqual(type, CFSTR(kIOPMAutoPowerOn)) ||
           CFEqual(type, CFSTR(kIOPMAutoWakeOrPowerOn));
}

// At most kMaxIdentifierLength UTF-16 units, all of them characters an XML document can carry, so
// that the store always writes and reads back unchanged.
bool IsStorableIdentifier(CFStringRef identifier) noexcept {
    CFIndex length = CFStringGetLength(identifier);
    if (length > kMaxIdentifierLength) return false;
    UniChar units[kMaxIdentifierLength];
    CFStringGetCharacters(identifier, CFRangeMake(0, length), units);
    for (CFIndex i = 0; i < length; ++i) {
        UniChar unit = units[i];
        if (unit < 0x20 && unit != '\t' && unit != '\n' && unit != '\r') return false;
        if (unit == 0xFFFE || unit == 0xFFFF) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == length || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            ++i;
        }
    }
    return true;
}

// Checks the three arguments in a fixed order and gives the event's time, floored to the whole second
// as the store keeps it.
IOReturn CheckEventArguments(CFDateRef date, CFStringRef identifier, CFStringRef type, CFAbsoluteTime now,
                             CFAbsoluteTime *when) noexcept {
    if (!HasType(date, CFDateGetTypeID()) || !HasType(identifier, CFStringGetTypeID()) ||
        !HasType(type, CFStringGetTypeID())) {
        return kIOReturnBadArgument;
    }
    if (!IsSupportedType(type)) return kIOReturnUnsupported;
    CFAbsoluteTime second = std::floor(CFDateGetAbsoluteTime(date));
    if (!(second > now && second <= kLatestEventTime)) return kIOReturnBadArgument;
    if (!IsStorableIdentifier(identifier)) return kIOReturnBadArgument;
    *when = second;
    return kIOReturnSuccess;
}

// ---- Events in memory: a CFArray of dictionaries, as read from and written to the store ----

CFDictionaryRef EventAt(CFArrayRef events, CFIndex index) noexcept {
    return static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(events, index));
}

CFAbsoluteTime EventTime(CFDictionaryRef event) noexcept {
    auto date = static_cast<CFDateRef>(CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventTimeKey)));
    return CFDateGetAbsoluteTime(date);
}

// The event's owner; an event stored before owners were recorded is root's. False for an owner that
// is not a user ID number.
bool GetEventOwner(CFDictionaryRef event, uid_t *owner) noexcept {
    CFTypeRef value = CFDictionaryGetValue(event, CFSTR(kKestrinPowerEventOwnerKey));
    if (value == nullptr) {
        *owner = 0;
        return true;
    }
    if (!HasType(value, CFNumberGetTypeID())) return false;
    auto number = static_cast<CFNumberRef>(value);
    SInt64 id = -1;
    if (CFNumberIsFloatType(number) || !CFNumberGetValue(number, kCFNumberSInt64Type, &id)) return false;
    if (id < 0 || id > kLargestOwner) return false;
    *owner = static_cast<uid_t>(id);
    return true;
}

// Only for events of a document that IsStoreDocument accepted.
uid_t EventOwner(CFDictionaryRef event) noexcept {
    uid_t owner = 0;
    (void)GetEventOwner(event, &owner);
    return owner;
}

bool IsWellFormedEvent(CFTypeRef value) noexcept {
    if (!HasType(value, CFDictionaryGetTypeID())) return false;
    auto event = static_cast<CFDictionaryRef>(value);
    uid_t owner;
    return HasType(CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventTimeKey)), CFDateGetTypeID()) &&
           HasType(CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventAppNameKey)), CFStringGetTypeID()) &&
           HasType(CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventTypeKey)), CFStringGetTypeID()) &&
           GetEventOwner(event, &owner);
}

// Our document: an array of well-formed events in order of time.
bool IsStoreDocument(CFPropertyListRef root) noexcept {
    if (!HasType(root, CFArrayGetTypeID())) return false;
    auto events = static_cast<CFArrayRef>(root);
    CFIndex count = CFArrayGetCount(events);
    for (CFIndex i = 0; i < count; ++i) {
        if (!IsWellFormedEvent(CFArrayGetValueAtIndex(events, i))) return false;
        if (i > 0 && EventTime(EventAt(events, i - 1)) > EventTime(EventAt(events, i))) return false;
    }
    return true;
}

// The reader tells a document it refuses from memory running out only by its reason; with no reason
// at all, not even the reason could be made.
bool IsOutOfMemory(CFStringRef reason) noexcept {
    return reason == nullptr || CFStringHasPrefix(reason, CFSTR("out of memory"));
}

// The events of the store, or an empty array when there is no store yet. A document that is not ours
// is kIOReturnIOError.
IOReturn LoadEvents(const StoreFolder &folder, CFOwner<CFArrayRef> &events) noexcept {
    StoreBytes bytes;
    IOReturn status = ReadStoreFile(folder, bytes);
    if (status != kIOReturnSuccess) return status;
    if (!bytes.exists()) {
        events.reset(CFArrayCreate(kCFAllocatorDefault, nullptr, 0, &kCFTypeArrayCallBacks));
        return events.get() != nullptr ? kIOReturnSuccess : kIOReturnNoMemory;
    }
    CFOwner<CFDataRef> data(CFDataCreateWithBytesNoCopy(
        kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()), kCFAllocatorNull));
    if (data.get() == nullptr) return kIOReturnNoMemory;
    CFStringRef reason = nullptr;
    CFOwner<CFPropertyListRef> root(
        CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, &reason));
    CFOwner<CFStringRef> error(reason);
    // Nothing parsed refers to the document's bytes.
    data.reset();
    bytes.reset();
    if (root.get() == nullptr && IsOutOfMemory(error.get())) return kIOReturnNoMemory;
    if (!IsStoreDocument(root.get())) return kIOReturnIOError;
    events.reset(static_cast<CFArrayRef>(root.release()));
    return kIOReturnSuccess;
}

// Events are sorted, so the past ones lead.
CFIndex FirstFutureEvent(CFArrayRef events, CFAbsoluteTime now) noexcept {
    CFIndex count = CFArrayGetCount(events);
    CFIndex index = 0;
    while (index < count && EventTime(EventAt(events, index)) <= now) ++index;
    return index;
}

// One event as a change names it. `any_owner` lets root's cancel match the event of any user.
struct EventKey {
    CFAbsoluteTime when;
    CFStringRef identifier;
    CFStringRef type;
    uid_t owner;
    bool anyOwner;
};

// The first equal event in store order.
CFIndex FindEvent(CFArrayRef events, CFIndex from, const EventKey &key) noexcept {
    CFIndex count = CFArrayGetCount(events);
    for (CFIndex i = from; i < count; ++i) {
        CFDictionaryRef event = EventAt(events, i);
        if (EventTime(event) == key.when &&
            CFEqual(CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventAppNameKey)), key.identifier) &&
            CFEqual(CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventTypeKey)), key.type) &&
            (key.anyOwner || EventOwner(event) == key.owner)) {
            return i;
        }
    }
    return kCFNotFound;
}

CFIndex CountEventsOf(CFArrayRef events, CFIndex from, uid_t owner) noexcept {
    CFIndex count = CFArrayGetCount(events), owned = 0;
    for (CFIndex i = from; i < count; ++i) owned += EventOwner(EventAt(events, i)) == owner ? 1 : 0;
    return owned;
}

CFNumberRef CreateOwnerNumber(uid_t owner) noexcept {
    SInt64 id = owner;
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &id);
}

CFDictionaryRef CreateEvent(const EventKey &key) noexcept {
    CFOwner<CFDateRef> date(CFDateCreate(kCFAllocatorDefault, key.when));
    CFOwner<CFNumberRef> owner(CreateOwnerNumber(key.owner));
    if (date.get() == nullptr || owner.get() == nullptr) return nullptr;
    const void *keys[] = {CFSTR(kIOPMPowerEventTimeKey), CFSTR(kIOPMPowerEventAppNameKey),
                          CFSTR(kIOPMPowerEventTypeKey), CFSTR(kKestrinPowerEventOwnerKey)};
    const void *values[] = {date.get(), key.identifier, key.type, owner.get()};
    return CFDictionaryCreate(kCFAllocatorDefault, keys, values, 4, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

// An event stored before owners were recorded, with root as its owner; null when memory runs out.
CFDictionaryRef CreateEventOwnedByRoot(CFDictionaryRef legacy) noexcept {
    CFOwner<CFNumberRef> root(CreateOwnerNumber(0));
    if (root.get() == nullptr) return nullptr;
    CFIndex count = CFDictionaryGetCount(legacy);
    CFOwner<CFMutableDictionaryRef> event(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, legacy));
    if (event.get() == nullptr) return nullptr;
    CFDictionarySetValue(event.get(), CFSTR(kKestrinPowerEventOwnerKey), root.get());
    // Setting leaves the dictionary unchanged when memory runs out.
    if (CFDictionaryGetCount(event.get()) != count + 1) return nullptr;
    return event.release();
}

// What one change does to the list of future events.
struct Edit {
    CFIndex keepFrom;                  // events before this index are past and dropped
    CFIndex remove = kCFNotFound;      // the cancelled event
    CFDictionaryRef insert = nullptr;  // the scheduled event, placed after every event not later than it
};

// The events after `edit`, in order, each with its owner; null when memory runs out.
CFArrayRef CreateEditedEvents(CFArrayRef events, const Edit &edit) noexcept {
    CFOwner<CFMutableArrayRef> edited(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    if (edited.get() == nullptr) return nullptr;
    CFIndex count = CFArrayGetCount(events);
    CFIndex expected = count - edit.keepFrom;
    bool pending = edit.insert != nullptr;
    CFAbsoluteTime insertTime = pending ? EventTime(edit.insert) : 0;
    for (CFIndex i = edit.keepFrom; i < count; ++i) {
        CFDictionaryRef event = EventAt(events, i);
        if (i == edit.remove) {
            --expected;
            continue;
        }
        if (pending && EventTime(event) > insertTime) {
            CFArrayAppendValue(edited.get(), edit.insert);
            pending = false;
        }
        if (CFDictionaryContainsKey(event, CFSTR(kKestrinPowerEventOwnerKey))) {
            CFArrayAppendValue(edited.get(), event);
            continue;
        }
        CFOwner<CFDictionaryRef> owned(CreateEventOwnedByRoot(event));
        if (owned.get() == nullptr) return nullptr;
        CFArrayAppendValue(edited.get(), owned.get());
    }
    if (pending) CFArrayAppendValue(edited.get(), edit.insert);
    if (edit.insert != nullptr) ++expected;
    // Appends leave the array unchanged when memory runs out.
    if (CFArrayGetCount(edited.get()) != expected) return nullptr;
    return edited.release();
}

IOReturn SaveEvents(const StoreFolder &folder, CFArrayRef events) noexcept {
    // The arguments were checked, so the only way the writer can fail is memory.
    CFOwner<CFDataRef> document(CFPropertyListCreateXMLData(kCFAllocatorDefault, events));
    if (document.get() == nullptr) return kIOReturnNoMemory;
    return ReplaceStoreFile(folder, document.get());
}

// ---- The RTC alarm ----

// Drivers refuse to overwrite an armed alarm, so clear it first. The alarm is then written relative to
// the RTC's current time ("+seconds"): the kernel adds the RTC's own reading, so an RTC that keeps
// local time, or has drifted, still wakes the machine at the event's moment by the system clock. The
// offset is measured when it is written, from the whole second the system clock is in, and the
// earliest event at least a second ahead is the one armed. A driver that cannot reach that event yet
// refuses it with EINVAL or ERANGE: the event stays stored and is armed by the first change (or
// re-arming) after it comes within reach.
IOReturn ArmAlarm(const PowerEventStoreConfig &config, CFArrayRef events) noexcept {
    int error = config.writeAlarm(config.alarmPath, "0\n", config.alarmContext);
    if (error == ENOENT) return kIOReturnSuccess;
    if (error != 0) return kIOReturnIOError;

    const CFAbsoluteTime second = std::floor(config.clock());
    CFIndex count = CFArrayGetCount(events), index = 0;
    while (index < count && EventTime(EventAt(events, index)) - second < 1) ++index;
    if (index == count) return kIOReturnSuccess;

    auto offset = static_cast<long long>(EventTime(EventAt(events, index)) - second);
    char text[24] = "+";
    auto [end, ignored] = std::to_chars(text + 1, text + sizeof text - 2, offset);
    (void)ignored;  // at most the seconds up to the year 9999
    end[0] = '\n';
    end[1] = '\0';
    error = config.writeAlarm(config.alarmPath, text, config.alarmContext);
    if (error == 0 || error == EINVAL || error == ERANGE || error == ENOENT) return kIOReturnSuccess;
    return kIOReturnIOError;
}

enum class StoreChange { kSchedule, kCancel, kRearm };

// One schedule or cancel, its arguments checked, as the protected child receives it.
struct ChangeRequest {
    const PowerEventStoreConfig &config;
    EventKey key;
    CFAbsoluteTime now;
    StoreChange change;
};

// Reads, edits and replaces the store under its lock, then arms the alarm. The store is written only
// when its list changes; the alarm is set again after every successful call. Runs in the protected
// child.
IOReturn ApplyChange(const void *context) noexcept {
    const auto &request = *static_cast<const ChangeRequest *>(context);
    const PowerEventStoreConfig &config = request.config;
    const bool rearm = request.change == StoreChange::kRearm;
    StoreFolder folder;
    IOReturn status = OpenStoreFolder(config.storePath, !rearm, folder);
    // Re-arming makes no folder: with none, nothing was ever scheduled, and an alarm is left alone.
    if (rearm && status == kIOReturnNotFound) return kIOReturnSuccess;
    if (status != kIOReturnSuccess) return status;
    if ((status = LockStore(folder, config.lockDeadlineMs)) != kIOReturnSuccess) return status;
    CFOwner<CFArrayRef> events;
    if ((status = LoadEvents(folder, events)) != kIOReturnSuccess) return status;

    Edit edit{FirstFutureEvent(events.get(), request.now)};
    CFIndex futureCount = CFArrayGetCount(events.get()) - edit.keepFrom;
    CFIndex match = rearm ? CFIndex{kCFNotFound} : FindEvent(events.get(), edit.keepFrom, request.key);
    CFOwner<CFDictionaryRef> added;
    if (rearm) {
        // Only the pruning.
    } else if (request.change == StoreChange::kCancel) {
        if (match == kCFNotFound) return kIOReturnNotFound;
        edit.remove = match;
    } else if (match == kCFNotFound) {
        uid_t owner = request.key.owner;
        if (futureCount >= kMaxPowerEvents ||
            (owner != 0 && CountEventsOf(events.get(), edit.keepFrom, owner) >= kMaxPowerEventsPerUser)) {
            return kIOReturnNoResources;
        }
        added.reset(CreateEvent(request.key));
        if (added.get() == nullptr) return kIOReturnNoMemory;
        edit.insert = added.get();
    }

    if (edit.keepFrom > 0 || edit.remove != kCFNotFound || edit.insert != nullptr) {
        CFOwner<CFArrayRef> edited(CreateEditedEvents(events.get(), edit));
        if (edited.get() == nullptr) return kIOReturnNoMemory;
        events.reset(edited.release());
        if ((status = SaveEvents(folder, events.get())) != kIOReturnSuccess) return status;
    }
    return ArmAlarm(config, events.get());
}

// Privilege and arguments are checked here, in the caller; the rest runs in the protected child.
IOReturn ChangeStore(const PowerEventStoreConfig &config, CFDateRef date, CFStringRef identifier,
                     CFStringRef type, uid_t owner, CFAbsoluteTime now, StoreChange change) noexcept {
    if (::geteuid() != 0) return kIOReturnNotPrivileged;
    CFAbsoluteTime when = 0;
    IOReturn status = CheckEventArguments(date, identifier, type, now, &when);
    if (status != kIOReturnSuccess) return status;
    const bool anyOwner = change == StoreChange::kCancel && owner == 0;
    const ChangeRequest request{config, {when, identifier, type, owner, anyOwner}, now, change};
    return RunProtectedTransaction(ApplyChange, &request);
}

}  // namespace

int WriteAlarmFile(const char *path, const char *text, void *) noexcept {
    // O_NONBLOCK keeps a FIFO without a reader from hanging the call; the attribute ignores it. No
    // O_TRUNC: the attribute ignores that too, and a plain file standing in for it (the sandbox's) is
    // cut to the text afterwards, which keeps its block; truncating to nothing first frees the block
    // and allocates another, a tenth of a millisecond per write on ext4.
    UniqueFd alarm(::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!alarm.valid()) return errno;
    size_t length = std::strlen(text);
    ssize_t written;
    do {
        written = ::write(alarm.get(), text, length);
    } while (written < 0 && errno == EINTR);
    if (written < 0) return errno;
    // An attribute takes its value in one write; a short write means it was not taken.
    if (static_cast<size_t>(written) != length) return EIO;
    struct stat file {};
    if (::fstat(alarm.get(), &file) != 0) return errno;
    if (S_ISREG(file.st_mode) && ::ftruncate(alarm.get(), static_cast<off_t>(length)) != 0) return errno;
    return 0;
}

IOReturn SchedulePowerEventInStore(const PowerEventStoreConfig &config, CFDateRef date,
                                   CFStringRef identifier, CFStringRef type, uid_t owner,
                                   CFAbsoluteTime now) noexcept {
    return ChangeStore(config, date, identifier, type, owner, now, StoreChange::kSchedule);
}

IOReturn CancelPowerEventInStore(const PowerEventStoreConfig &config, CFDateRef date, CFStringRef identifier,
                                 CFStringRef type, uid_t owner, CFAbsoluteTime now) noexcept {
    return ChangeStore(config, date, identifier, type, owner, now, StoreChange::kCancel);
}

IOReturn RearmPowerEventsInStore(const PowerEventStoreConfig &config, CFAbsoluteTime now) noexcept {
    if (::geteuid() != 0) return kIOReturnNotPrivileged;
    const ChangeRequest request{config, {now, nullptr, nullptr, 0, false}, now, StoreChange::kRearm};
    return RunProtectedTransaction(ApplyChange, &request);
}

// Reads without the lock: the store is only ever replaced whole. Neither prunes nor arms, and runs in
// the caller: it needs no privilege.
IOReturn ReadPowerEventsInStore(const PowerEventStoreConfig &config, CFAbsoluteTime now,
                                CFArrayRef *events) noexcept {
    StoreFolder folder;
    CFOwner<CFArrayRef> stored;
    IOReturn status = OpenStoreFolder(config.storePath, false, folder);
    if (status == kIOReturnNotFound) {
        // No folder yet: nothing was ever scheduled.
        stored.reset(CFArrayCreate(kCFAllocatorDefault, nullptr, 0, &kCFTypeArrayCallBacks));
        if (stored.get() == nullptr) return kIOReturnNoMemory;
    } else if (status != kIOReturnSuccess || (status = LoadEvents(folder, stored)) != kIOReturnSuccess) {
        return status;
    }
    // The future events, each with its owner, in an immutable array.
    CFOwner<CFArrayRef> future(CreateEditedEvents(stored.get(), Edit{FirstFutureEvent(stored.get(), now)}));
    if (future.get() == nullptr) return kIOReturnNoMemory;
    CFArrayRef copy = CFArrayCreateCopy(kCFAllocatorDefault, future.get());
    if (copy == nullptr) return kIOReturnNoMemory;
    *events = copy;
    return kIOReturnSuccess;
}

CFArrayRef CopyPowerEventsInStore(const PowerEventStoreConfig &config, CFAbsoluteTime now) noexcept {
    CFArrayRef events = nullptr;
    if (ReadPowerEventsInStore(config, now, &events) != kIOReturnSuccess) return nullptr;
    if (CFArrayGetCount(events) > 0) return events;
    CFRelease(events);
    return nullptr;
}

}  // namespace kestrin::iokit
