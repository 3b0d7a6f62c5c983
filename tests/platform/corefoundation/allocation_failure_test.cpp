// Every allocation the library makes may fail. This test interposes the C allocator, fails the n-th
// allocation for n = 1, 2, ... until an operation no longer meets a failure, and checks that each
// attempt returns null (or false, or an unchanged object) or the right result, and leaks nothing.
// The sanitizer build owns the allocator itself, so there the test is skipped.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define KESTRIN_OWN_ALLOCATOR 0
#else
#define KESTRIN_OWN_ALLOCATOR 1
#endif

namespace {
bool injecting = false;
long countdown = 0;                    // the allocation that fails when it reaches 0
bool failed = false;                   // a failure was injected in this attempt
[[maybe_unused]] long liveBlocks = 0;  // blocks allocated minus blocks freed while injecting

[[maybe_unused]] bool failNow() {
    if (!injecting) return false;
    if (--countdown == 0) {
        failed = true;
        return true;
    }
    return false;
}
}  // namespace

#if KESTRIN_OWN_ALLOCATOR
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

extern "C" {
void *malloc(size_t size) {
    if (failNow()) return nullptr;
    void *p = __libc_malloc(size);
    if (injecting && p != nullptr) ++liveBlocks;
    return p;
}
void *calloc(size_t n, size_t size) {
    if (failNow()) return nullptr;
    void *p = __libc_calloc(n, size);
    if (injecting && p != nullptr) ++liveBlocks;
    return p;
}
void *realloc(void *old, size_t size) {
    if (failNow()) return nullptr;
    void *p = __libc_realloc(old, size);
    if (injecting && old == nullptr && p != nullptr) ++liveBlocks;
    return p;
}
void free(void *p) {
    if (injecting && p != nullptr) --liveBlocks;
    __libc_free(p);
}
}
#endif

namespace {

const char kDocument[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CommandName</key>
	<string>SchedulePowerEvent</string>
	<key>Date</key>
	<date>2027-01-15T06:30:00Z</date>
	<key>List</key>
	<array>
		<integer>5</integer>
		<integer>18446744073709551615</integer>
		<real>0.5</real>
		<true/>
		<data>AAECAwQ=</data>
		<string>caf&#xE9; &amp; &#x1F642;</string>
		<dict/>
		<array/>
	</array>
	<key>Nested</key>
	<dict>
		<key>k</key>
		<string>v</string>
	</dict>
</dict>
</plist>
)";

// Runs attempt with the n-th allocation failing, for every n until an attempt meets no failure.
// attempt returns whether its outcome was acceptable; every attempt must leave no block behind.
void ForEveryFailure(const std::function<bool()> &attempt) {
#if KESTRIN_OWN_ALLOCATOR
    for (long n = 1; n < 100000; ++n) {
        countdown = n;
        failed = false;
        liveBlocks = 0;
        injecting = true;
        bool acceptable = attempt();
        injecting = false;
        ASSERT_TRUE(acceptable) << "unacceptable outcome when allocation " << n << " failed";
        ASSERT_EQ(liveBlocks, 0) << "leak when allocation " << n << " failed";
        if (!failed) return;
    }
    FAIL() << "never ran to completion";
#else
    (void)attempt;
    GTEST_SKIP() << "the sanitizer build owns the allocator";
#endif
}

CFDataRef Wrap(const char *text) {
    return CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(text),
                                       static_cast<CFIndex>(std::strlen(text)), kCFAllocatorNull);
}

TEST(AllocationFailure, ReaderReturnsNullOrTheWholeValue) {
    CFDataRef data = Wrap(kDocument);
    CFPropertyListRef expected = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, 0, nullptr);
    ASSERT_NE(expected, nullptr);
    for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainersAndLeaves}) {
        ForEveryFailure([&] {
            CFPropertyListRef plist =
                CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, option, nullptr);
            if (plist == nullptr) return failed;
            bool equal = CFEqual(plist, expected);
            CFRelease(plist);
            return equal;
        });
    }
    CFRelease(expected);
    CFRelease(data);
}

TEST(AllocationFailure, WriterReturnsNullOrTheWholeDocument) {
    CFDataRef data = Wrap(kDocument);
    CFPropertyListRef plist = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, 0, nullptr);
    ASSERT_NE(plist, nullptr);
    CFDataRef expected = CFPropertyListCreateXMLData(kCFAllocatorDefault, plist);
    ASSERT_NE(expected, nullptr);
    ForEveryFailure([&] {
        CFDataRef xml = CFPropertyListCreateXMLData(kCFAllocatorDefault, plist);
        if (xml == nullptr) return failed;
        bool equal = CFEqual(xml, expected);
        CFRelease(xml);
        return equal;
    });
    CFRelease(expected);
    CFRelease(plist);
    CFRelease(data);
}

TEST(AllocationFailure, MutatorsLeaveTheirObjectUnchanged) {
    ForEveryFailure([&] {
        CFMutableDictionaryRef dict = CFDictionaryCreateMutable(
            kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        if (dict == nullptr) return failed;
        CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
        bool acceptable = array != nullptr || failed;
        for (int i = 0; array != nullptr && i < 40; ++i) {
            CFStringRef key = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("key %d"), i);
            if (key == nullptr) continue;
            CFIndex before = CFDictionaryGetCount(dict);
            CFDictionarySetValue(dict, key, key);
            CFIndex after = CFDictionaryGetCount(dict);
            if (!(after == before + 1 || (after == before && failed))) acceptable = false;
            if (after == before + 1 && CFDictionaryGetValue(dict, key) != key) acceptable = false;
            CFIndex count = CFArrayGetCount(array);
            CFArrayAppendValue(array, key);
            if (!(CFArrayGetCount(array) == count + 1 || failed)) acceptable = false;
            CFRelease(key);
        }
        if (array != nullptr) CFRelease(array);
        CFRelease(dict);
        return acceptable;
    });
}

TEST(AllocationFailure, FormattingReturnsNullOrTheWholeString) {
    CFStringRef expected =
        CFStringCreateWithCString(kCFAllocatorDefault, "caf\xC3\xA9-42-obj-ff", kCFStringEncodingUTF8);
    ASSERT_NE(expected, nullptr);
    ForEveryFailure([&] {
        CFStringRef text = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("%s-%d-%@-%lx"),
                                                    "caf\xC3\xA9", 42, CFSTR("obj"), 255L);
        if (text == nullptr) return failed;
        bool equal = CFEqual(text, expected);
        CFRelease(text);
        return equal;
    });
    CFRelease(expected);
}

}  // namespace
