// The application interface (kestrin/kestrin.h) over the framework: schedule and cancel run one request
// each in a trusted copy of the helper, list reads the event store itself.
//
// Invariants:
// - every request goes the framework's way: the trusted copy (tool_copy.h), an authorization from
//   AuthorizationCreate, KestrinRunRequestInTool, and the command's status from KestrinResponseError;
// - nothing is left behind on any path: objects released, the response's descriptors closed, SIGPIPE's
//   mask as the caller had it;
// - the list is one malloc'd block, so that KestrinFreeWakes needs nothing but its address.
#include <kestrin/kestrin.h>

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <Security/Authorization.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "client/kestrin_client.h"
#include "platform/common/authorization_owner.h"
#include "platform/common/cf_owner.h"
#include "platform/common/owner.h"
#include "platform/iokit/scheduled_power_events.h"
#include "protocol/kestrin_power_request.h"
#include "tool_copy.h"

namespace {

using kestrin::CFOwner;

// SIGPIPE blocked in the calling thread for the life of the guard. A SIGPIPE that a write to the helper
// raised meanwhile is discarded before the caller's mask comes back, unless one was pending before:
// that one is the application's.
class SigPipeBlock {
  public:
    SigPipeBlock() noexcept {
        (void)sigemptyset(&pipe_);
        (void)sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    }
    ~SigPipeBlock() {
        if (!blocked_) return;
        if (!pendingBefore_) {
            static constexpr struct timespec kNoWait = {0, 0};
            while (sigtimedwait(&pipe_, nullptr, &kNoWait) < 0 && errno == EINTR) {
            }
        }
        (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigPipeBlock(const SigPipeBlock &) = delete;
    SigPipeBlock &operator=(const SigPipeBlock &) = delete;

  private:
    sigset_t pipe_;
    sigset_t previous_;
    bool pendingBefore_ = false;
    bool blocked_ = false;
};

// A string of the request from the caller's UTF-8; a NULL one stays null and the key is left out.
OSStatus CreateRequestString(const char *text, CFOwner<CFStringRef> &string) noexcept {
    if (text == nullptr) return noErr;
    string.reset(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
    if (!string) return paramErr;
    return noErr;
}

OSStatus CreateWakeRequest(CFStringRef command, time_t when, const char *identifier, const char *type,
                           CFOwner<CFDictionaryRef> &request) noexcept {
    CFOwner<CFStringRef> identifierString;
    CFOwner<CFStringRef> typeString;
    if (OSStatus status = CreateRequestString(identifier, identifierString); status != noErr) return status;
    if (OSStatus status = CreateRequestString(type, typeString); status != noErr) return status;
    CFOwner<CFDateRef> date(CFDateCreate(
        kCFAllocatorDefault, static_cast<CFAbsoluteTime>(when) - kCFAbsoluteTimeIntervalSince1970));
    if (!date) return coreFoundationUnknownErr;

    const void *keys[4] = {kKestrinCommandNameKey, kKestrinPowerEventDateKey};
    const void *values[4] = {command, date.get()};
    CFIndex count = 2;
    if (identifierString) {
        keys[count] = kKestrinPowerEventIdentifierKey;
        values[count++] = identifierString.get();
    }
    if (typeString) {
        keys[count] = kKestrinPowerEventTypeKey;
        values[count++] = typeString.get();
    }
    request.reset(CFDictionaryCreate(kCFAllocatorDefault, keys, values, count, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks));
    if (!request) return coreFoundationUnknownErr;
    return noErr;
}

// Runs one request in the helper and gives the command's status.
KestrinStatus RunRequest(CFDictionaryRef request) noexcept {
    CFOwner<CFURLRef> tool;
    if (OSStatus status = kestrin::api::CopyTrustedTool(tool.out()); status != noErr) return status;
    kestrin::AuthorizationOwner authorization;
    if (OSStatus status =
            AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, authorization.out());
        status != errAuthorizationSuccess) {
        return status;
    }

    const SigPipeBlock sigPipeBlocked;
    CFOwner<CFDictionaryRef> response;
    if (OSStatus status = KestrinRunRequestInTool(tool.get(), authorization.get(), request, response.out());
        status != noErr) {
        return status;
    }
    // Only a program that is not the helper exits with 0 without answering.
    if (!response) return kKestrinToolFailedErr;
    KestrinCloseDescriptors(CFDictionaryGetValue(response.get(), kKestrinDescriptorKey));
    return KestrinResponseError(response.get());
}

KestrinStatus RunWakeRequest(CFStringRef command, time_t when, const char *identifier,
                             const char *type) noexcept {
    CFOwner<CFDictionaryRef> request;
    if (OSStatus status = CreateWakeRequest(command, when, identifier, type, request); status != noErr) {
        return status;
    }
    return RunRequest(request.get());
}

// The UTF-8 bytes of a stored string, without a terminator: their count, or -1 when the string does not
// convert whole.
CFIndex Utf8Size(CFStringRef string) noexcept {
    const CFIndex length = CFStringGetLength(string);
    CFIndex size = 0;
    const CFIndex converted =
        CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, nullptr, 0, &size);
    return converted == length ? size : -1;
}

CFStringRef EventString(CFDictionaryRef event, CFStringRef key) noexcept {
    const CFTypeRef value = CFDictionaryGetValue(event, key);
    return value != nullptr && CFGetTypeID(value) == CFStringGetTypeID() ? static_cast<CFStringRef>(value)
                                                                         : nullptr;
}

// Copies `string` (of `size` UTF-8 bytes) to `*cursor` with its terminator and moves the cursor on.
const char *PlaceString(CFStringRef string, CFIndex size, char **cursor) noexcept {
    char *place = *cursor;
    (void)CFStringGetCString(string, place, size + 1, kCFStringEncodingUTF8);
    *cursor += size + 1;
    return place;
}

// One event of the store as the interface shows it. The store hands out only events it has checked
// (a date, two strings, an owner), so a missing piece means the store is not Kestrin's.
struct StoredWake {
    CFStringRef identifier = nullptr;
    CFStringRef type = nullptr;
    CFIndex identifierSize = -1;
    CFIndex typeSize = -1;
    time_t when = 0;
    uint32_t owner = 0;

    bool read(CFDictionaryRef event) noexcept {
        identifier = EventString(event, CFSTR(kIOPMPowerEventAppNameKey));
        type = EventString(event, CFSTR(kIOPMPowerEventTypeKey));
        const CFTypeRef date = CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventTimeKey));
        const CFTypeRef number = CFDictionaryGetValue(event, CFSTR(kKestrinPowerEventOwnerKey));
        if (identifier == nullptr || type == nullptr || date == nullptr ||
            CFGetTypeID(date) != CFDateGetTypeID() || number == nullptr ||
            CFGetTypeID(number) != CFNumberGetTypeID()) {
            return false;
        }
        SInt64 id = -1;
        if (!CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, &id) || id < 0 ||
            id > std::numeric_limits<uint32_t>::max()) {
            return false;
        }
        owner = static_cast<uint32_t>(id);
        when = static_cast<time_t>(std::floor(CFDateGetAbsoluteTime(static_cast<CFDateRef>(date)) +
                                              kCFAbsoluteTimeIntervalSince1970));
        identifierSize = Utf8Size(identifier);
        typeSize = Utf8Size(type);
        return identifierSize >= 0 && typeSize >= 0;
    }
};

}  // namespace

KestrinStatus KestrinScheduleWake(time_t when, const char *identifier, const char *type) noexcept {
    return RunWakeRequest(kKestrinSchedulePowerEventCommand, when, identifier, type);
}

KestrinStatus KestrinCancelWake(time_t when, const char *identifier, const char *type) noexcept {
    return RunWakeRequest(kKestrinCancelScheduledPowerEventCommand, when, identifier, type);
}

KestrinStatus KestrinInstall(void) noexcept {
    const void *keys[] = {kKestrinCommandNameKey};
    const void *values[] = {kKestrinInstallCommand};
    CFOwner<CFDictionaryRef> request(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                        &kCFTypeDictionaryKeyCallBacks,
                                                        &kCFTypeDictionaryValueCallBacks));
    if (!request) return coreFoundationUnknownErr;
    return RunRequest(request.get());
}

KestrinStatus KestrinListWakes(KestrinWake **wakes, size_t *count) noexcept {
    if (wakes == nullptr || count == nullptr) return paramErr;
    *wakes = nullptr;
    *count = 0;
    CFOwner<CFArrayRef> events;
    if (IOReturn status = kestrin::iokit::ReadScheduledPowerEvents(events.out());
        status != kIOReturnSuccess) {
        return status;
    }
    // The store holds at most 1024 events of at most 255 UTF-16 units each: the sizes cannot overflow.
    const CFIndex eventCount = CFArrayGetCount(events.get());
    if (eventCount == 0) return kKestrinStatusOK;
    size_t bytes = static_cast<size_t>(eventCount) * sizeof(KestrinWake);
    for (CFIndex i = 0; i < eventCount; ++i) {
        StoredWake stored;
        if (!stored.read(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(events.get(), i)))) {
            return kIOReturnIOError;
        }
        bytes += static_cast<size_t>(stored.identifierSize) + static_cast<size_t>(stored.typeSize) + 2;
    }

    kestrin::MallocOwner<KestrinWake> block(static_cast<KestrinWake *>(malloc(bytes)));
    if (!block) return kKestrinStatusNoMemory;
    char *strings = reinterpret_cast<char *>(block.get() + eventCount);
    for (CFIndex i = 0; i < eventCount; ++i) {
        StoredWake stored;
        (void)stored.read(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(events.get(), i)));
        KestrinWake &wake = block.get()[i];
        wake.when = stored.when;
        wake.owner = stored.owner;
        wake.identifier = PlaceString(stored.identifier, stored.identifierSize, &strings);
        wake.type = PlaceString(stored.type, stored.typeSize, &strings);
    }
    *wakes = block.release();
    *count = static_cast<size_t>(eventCount);
    return kKestrinStatusOK;
}

void KestrinFreeWakes(KestrinWake *wakes) noexcept { free(wakes); }
