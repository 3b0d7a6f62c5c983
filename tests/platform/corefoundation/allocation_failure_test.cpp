// Every allocation the library makes may fail. Under the failing allocator (tests/common), the n-th
// allocation fails for n = 1, 2, ... until an operation no longer meets a failure; each attempt must
// return null (or false, or an unchanged object) or the right result, and leak nothing. The sanitizer
// build owns the allocator itself, so there the test is skipped.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "failing_allocator.h"

namespace {

using kestrin_test::AllocationFailed;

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
    kestrin_test::ForEveryAllocationFailure(attempt, [](bool acceptable) { ASSERT_TRUE(acceptable); });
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
            if (plist == nullptr) return AllocationFailed();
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
        if (xml == nullptr) return AllocationFailed();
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
        if (dict == nullptr) return AllocationFailed();
        CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
        bool acceptable = array != nullptr || AllocationFailed();
        for (int i = 0; array != nullptr && i < 40; ++i) {
            CFStringRef key = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("key %d"), i);
            if (key == nullptr) continue;
            CFIndex before = CFDictionaryGetCount(dict);
            CFDictionarySetValue(dict, key, key);
            CFIndex after = CFDictionaryGetCount(dict);
            if (!(after == before + 1 || (after == before && AllocationFailed()))) acceptable = false;
            if (after == before + 1 && CFDictionaryGetValue(dict, key) != key) acceptable = false;
            CFIndex count = CFArrayGetCount(array);
            CFArrayAppendValue(array, key);
            if (!(CFArrayGetCount(array) == count + 1 || AllocationFailed())) acceptable = false;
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
        if (text == nullptr) return AllocationFailed();
        bool equal = CFEqual(text, expected);
        CFRelease(text);
        return equal;
    });
    CFRelease(expected);
}

}  // namespace
