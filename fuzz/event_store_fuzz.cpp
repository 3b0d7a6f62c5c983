// The event store's reader on any file: the input is the store file's content, read through
// ReadPowerEventsInStore from a root-owned folder of its own (so the whole path runs: the file checks,
// the size limit, the parse, the document checks, the pruning of past events), at a fixed time.
// Checked: the only outcomes are success and kIOReturnIOError; a file over the size limit, or one that
// is not a property-list array, fails; what succeeds is exactly the document's events after that time,
// in order, each a well-formed event with its owner (0 where the document names none); no descriptor
// stays open. Needs root, as the store does: without it the target exits with status 77.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/common/cf_owner.h"
#include "plist_fuzz_support.h"
#include "power_event_store.h"
#include "store_file.h"
#include "stream_fuzz_support.h"

using kestrin::CFOwner;
using plist_fuzz::Check;

namespace {

// 2024-01-01T00:00:00Z: events at or before it are past.
constexpr CFAbsoluteTime kNow = 725846400.0;
constexpr SInt64 kLargestOwner = 0xFFFFFFFE;

// A root-owned folder of its own holding the store file, removed at exit.
class StoreFile {
  public:
    StoreFile() {
        if (geteuid() != 0) {
            std::fprintf(stderr, "the event store is read only from root-owned folders: run as root\n");
            std::_Exit(77);
        }
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrin-store.XXXXXX";
        Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        folder_ = pattern;
        path_ = folder_ + "/power-events.plist";
    }
    ~StoreFile() {
        (void)unlink(path_.c_str());
        (void)rmdir(folder_.c_str());
    }
    const char *path() const { return path_.c_str(); }

    // Over the old content, then cut to size: a truncation to nothing first would have ext4 flush the
    // file on every input.
    void write(const uint8_t *bytes, size_t size) const {
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        Check(fd >= 0, "cannot write the store file");
        for (size_t at = 0; at < size;) {
            const ssize_t n = pwrite(fd, bytes + at, size - at, static_cast<off_t>(at));
            Check(n > 0, "cannot write the store file");
            at += static_cast<size_t>(n);
        }
        Check(ftruncate(fd, static_cast<off_t>(size)) == 0, "cannot write the store file");
        close(fd);
    }

  private:
    std::string folder_;
    std::string path_;
};

bool HasType(CFTypeRef value, CFTypeID type) { return value != nullptr && CFGetTypeID(value) == type; }

CFAbsoluteTime TimeOf(CFDictionaryRef event) {
    return CFDateGetAbsoluteTime(
        static_cast<CFDateRef>(CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventTimeKey))));
}

void CheckEvent(CFTypeRef value) {
    Check(HasType(value, CFDictionaryGetTypeID()), "event is no dictionary");
    auto event = static_cast<CFDictionaryRef>(value);
    Check(HasType(CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventTimeKey)), CFDateGetTypeID()),
          "event time");
    Check(HasType(CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventAppNameKey)), CFStringGetTypeID()),
          "event identifier");
    Check(HasType(CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventTypeKey)), CFStringGetTypeID()),
          "event type");
    CFTypeRef owner = CFDictionaryGetValue(event, CFSTR(kKestrinPowerEventOwnerKey));
    Check(HasType(owner, CFNumberGetTypeID()) && !CFNumberIsFloatType(static_cast<CFNumberRef>(owner)),
          "event owner is no integer");
    SInt64 id = -1;
    Check(CFNumberGetValue(static_cast<CFNumberRef>(owner), kCFNumberSInt64Type, &id) && id >= 0 &&
              id <= kLargestOwner,
          "event owner is no user ID");
    Check(TimeOf(event) > kNow, "a past event is listed");
}

// The document's event as the reader lists it: with root as its owner when it names none.
bool SameEvent(CFDictionaryRef listed, CFDictionaryRef stored) {
    if (CFDictionaryContainsKey(stored, CFSTR(kKestrinPowerEventOwnerKey))) return CFEqual(listed, stored);
    CFOwner<CFMutableDictionaryRef> owned(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, stored));
    SInt64 root = 0;
    CFOwner<CFNumberRef> rootNumber(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &root));
    CFDictionarySetValue(owned.get(), CFSTR(kKestrinPowerEventOwnerKey), rootNumber.get());
    return CFEqual(listed, owned.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const StoreFile kStore;
    kStore.write(bytes, size);
    const std::set<int> openBefore = stream_fuzz::OpenDescriptors();
    const kestrin::iokit::PowerEventStoreConfig config{kStore.path(), "/nonexistent/wakealarm"};
    CFArrayRef listed = nullptr;
    const IOReturn status = kestrin::iokit::ReadPowerEventsInStore(config, kNow, &listed);
    CFOwner<CFArrayRef> events(status == kIOReturnSuccess ? listed : nullptr);
    Check(stream_fuzz::OpenDescriptors() == openBefore, "a descriptor stayed open");

    Check(status == kIOReturnSuccess || status == kIOReturnIOError, "neither success nor kIOReturnIOError");
    if (size > kestrin::iokit::kMaxStoreFileBytes) {
        Check(status == kIOReturnIOError, "a file over the size limit was read");
        return 0;
    }
    CFOwner<CFDataRef> data(plist_fuzz::WrapBytes(bytes, size));
    CFOwner<CFTypeRef> document(
        CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr));
    if (!HasType(document.get(), CFArrayGetTypeID())) {
        Check(status == kIOReturnIOError, "a document that is no array was read");
        return 0;
    }
    if (status != kIOReturnSuccess) return 0;

    Check(events.get() != nullptr, "success without a list");
    auto stored = static_cast<CFArrayRef>(document.get());
    CFIndex first = 0;
    while (first < CFArrayGetCount(stored) &&
           TimeOf(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(stored, first))) <= kNow) {
        ++first;
    }
    const CFIndex count = CFArrayGetCount(events.get());
    Check(count == CFArrayGetCount(stored) - first, "listed other than the document's future events");
    for (CFIndex i = 0; i < count; ++i) {
        auto event = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(events.get(), i));
        CheckEvent(event);
        if (i > 0) {
            Check(TimeOf(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(events.get(), i - 1))) <=
                      TimeOf(event),
                  "events out of order");
        }
        Check(SameEvent(event, static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(stored, first + i))),
              "a listed event differs from the stored one");
    }
    return 0;
}
