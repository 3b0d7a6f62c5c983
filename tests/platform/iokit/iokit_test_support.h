// Helpers shared by the power-event tests: new strings and dates, files, forked children, and reading a
// store document back as plain values. Status names, temporary folders and checks in children come
// from tests/common.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cf_text.h"
#include "child_checks.h"
#include "platform/common/cf_owner.h"
#include "status_names.h"
#include "temporary_folder.h"

namespace iokit_test {

using kestrin_test::TemporaryFolder;

using kestrin::CFOwner;

inline CFOwner<CFStringRef> Str(const std::string &utf8) {
    return CFOwner(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(utf8.data()),
                                           static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
}
inline CFOwner<CFStringRef> Units(const std::u16string &units) {
    return CFOwner(CFStringCreateWithCharacters(kCFAllocatorDefault,
                                                reinterpret_cast<const UniChar *>(units.data()),
                                                static_cast<CFIndex>(units.size())));
}
inline CFOwner<CFDateRef> Date(CFAbsoluteTime at) { return CFOwner(CFDateCreate(kCFAllocatorDefault, at)); }

using kestrin_test::Utf8;

// An event without an owner key, as stores written before owners were recorded hold them.
inline constexpr long long kNoOwner = -1;

// One stored event as plain values, its time as seconds since 2001 like CFDate.
struct Event {
    CFAbsoluteTime time;
    std::string identifier;
    std::string type;
    long long owner = 0;  // or kNoOwner
    bool operator==(const Event &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const Event &event) {
    return out << "{" << std::fixed << event.time << ", \"" << event.identifier << "\", \"" << event.type
               << "\", " << event.owner << "}";
}

// The events of an array of event dictionaries; nullopt when it is not one.
inline std::optional<std::vector<Event>> EventsOf(CFTypeRef list) {
    if (list == nullptr || CFGetTypeID(list) != CFArrayGetTypeID()) return std::nullopt;
    std::vector<Event> events;
    auto array = static_cast<CFArrayRef>(list);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
        auto event = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, i));
        if (CFGetTypeID(event) != CFDictionaryGetTypeID()) return std::nullopt;
        auto time = CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventTimeKey));
        auto identifier = CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventAppNameKey));
        auto type = CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventTypeKey));
        auto owner = CFDictionaryGetValue(event, CFSTR(kKestrinPowerEventOwnerKey));
        long long ownerValue = kNoOwner;
        if (owner != nullptr &&
            (CFGetTypeID(owner) != CFNumberGetTypeID() ||
             !CFNumberGetValue(static_cast<CFNumberRef>(owner), kCFNumberLongLongType, &ownerValue))) {
            return std::nullopt;
        }
        if (time == nullptr || CFGetTypeID(time) != CFDateGetTypeID() || identifier == nullptr ||
            CFGetTypeID(identifier) != CFStringGetTypeID() || type == nullptr ||
            CFGetTypeID(type) != CFStringGetTypeID()) {
            return std::nullopt;
        }
        events.push_back({CFDateGetAbsoluteTime(static_cast<CFDateRef>(time)),
                          Utf8(static_cast<CFStringRef>(identifier)), Utf8(static_cast<CFStringRef>(type)),
                          ownerValue});
    }
    return events;
}

// ---- Files ----

inline std::optional<std::string> ReadFile(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string contents;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) contents.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    if (got < 0) return std::nullopt;
    return contents;
}

inline bool WriteFile(const std::string &path, const std::string &contents, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    return ::close(fd) == 0 && ok;
}

// The events a store document holds, past ones included; nullopt when it does not read as one.
inline std::optional<std::vector<Event>> EventsInDocument(const std::string &document) {
    CFOwner data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(document.data()),
                              static_cast<CFIndex>(document.size())));
    CFOwner root(
        CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr));
    return EventsOf(root.get());
}

// A store document written by our own codec, for stores prepared by hand.
inline std::string DocumentOf(const std::vector<Event> &events) {
    CFOwner array(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    for (const Event &event : events) {
        auto time = Date(event.time);
        auto identifier = Str(event.identifier);
        auto type = Str(event.type);
        CFOwner owner(CFNumberCreate(kCFAllocatorDefault, kCFNumberLongLongType, &event.owner));
        const void *keys[] = {CFSTR(kIOPMPowerEventTimeKey), CFSTR(kIOPMPowerEventAppNameKey),
                              CFSTR(kIOPMPowerEventTypeKey), CFSTR(kKestrinPowerEventOwnerKey)};
        const void *values[] = {time.get(), identifier.get(), type.get(), owner.get()};
        CFOwner dictionary(CFDictionaryCreate(kCFAllocatorDefault, keys, values,
                                              event.owner == kNoOwner ? 3 : 4, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks));
        CFArrayAppendValue(array.get(), dictionary.get());
    }
    CFOwner data(CFPropertyListCreateXMLData(kCFAllocatorDefault, array.get()));
    auto bytes = reinterpret_cast<const char *>(CFDataGetBytePtr(data.get()));
    return std::string(bytes, static_cast<size_t>(CFDataGetLength(data.get())));
}

// ---- Children ----

// A T in memory shared with the children forked after it was made: what a change's child (or any
// other) writes there, the test reads. T must be trivially destructible.
template <class T>
class Shared {
  public:
    Shared() {
        void *memory = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) value_ = new (memory) T{};
    }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;
    ~Shared() {
        if (value_ != nullptr) ::munmap(value_, sizeof(T));
    }
    T *get() const { return value_; }
    T *operator->() const { return value_; }

  private:
    T *value_ = nullptr;
};

// Runs `body` in a forked child and hands back the IOReturn it gives; kIOReturnError, with the reason
// as a test failure, if the child did not finish normally.
template <class Body>
IOReturn InChild(Body body) {
    kestrin_test::ChildReport report = kestrin_test::RunInChild([&](kestrin_test::ChildChecks &checks) {
        IOReturn status = body();
        checks.send(&status, sizeof status);
    });
    IOReturn status = kIOReturnError;
    if (report.failures.empty() && report.output.size() == sizeof status) {
        std::memcpy(&status, report.output.data(), sizeof status);
    } else {
        ADD_FAILURE() << "the child gave no status: " << report.failures;
    }
    return status;
}

// Makes the calling (forked) process user and group 65534 in all three IDs, with no root left.
inline bool BecomeNobody() { return kestrin_test::BecomeUser(kestrin_test::kNobody); }

// Runs `body` in a child as a set-user-ID tool makes its call: the real user is the invoker, the
// effective and saved users are root.
template <class Body>
IOReturn AsInvoker(uid_t invoker, Body body) {
    return InChild([&] {
        if (::setresuid(invoker, 0, 0) != 0) return kIOReturnError;
        return body();
    });
}

// Runs `body` in a child whose effective user and group are 65534 (real ones stay root).
template <class Body>
IOReturn AsNobody(Body body) {
    return InChild([&] {
        if (::setegid(65534) != 0 || ::seteuid(65534) != 0) return kIOReturnError;
        return body();
    });
}

}  // namespace iokit_test
