// Every allocation the library makes may fail. Under the failing allocator (tests/common), the n-th
// allocation fails for n = 1, 2, ... until an operation no longer meets a failure; each attempt must
// return null (or false, or an unchanged object) or the right result, and leak nothing (a count of
// live blocks in the default build, LeakSanitizer's verdict in the sanitizer build).
#include <CoreFoundation/CoreFoundation.h>
#include <CoreFoundation/KestrinPropertyListJSON.h>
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

// The document less its date and data, which JSON cannot carry.
const char kJSONDocument[] =
    R"({"CommandName":"SchedulePowerEvent","List":[5,18446744073709551615,0.5,true,"caf\u00e9 & \ud83d\ude42",)"
    R"({},[]],"Nested":{"k":"v"}})";

CFPropertyListRef ReadXML(CFDataRef data, CFOptionFlags option) {
    return CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, option, nullptr);
}
CFPropertyListRef ReadBinary(CFDataRef data, CFOptionFlags option) {
    return CFPropertyListCreateWithData(kCFAllocatorDefault, data, option, nullptr, nullptr);
}
CFPropertyListRef ReadJSON(CFDataRef data, CFOptionFlags option) {
    return KestrinPropertyListCreateWithJSONData(kCFAllocatorDefault, data, option, nullptr);
}
CFDataRef WriteXML(CFPropertyListRef plist) {
    return CFPropertyListCreateXMLData(kCFAllocatorDefault, plist);
}
CFDataRef WriteBinary(CFPropertyListRef plist) {
    return CFPropertyListCreateData(kCFAllocatorDefault, plist, kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
}
CFDataRef WriteJSON(CFPropertyListRef plist) {
    return KestrinPropertyListCreateJSONData(kCFAllocatorDefault, plist, 0, nullptr);
}

// The three codecs, each with a value it can carry: the document, read with readDocument.
struct Codec {
    const char *name;
    CFPropertyListRef (*read)(CFDataRef data, CFOptionFlags option);
    CFDataRef (*write)(CFPropertyListRef plist);
    const char *document;
    CFPropertyListRef (*readDocument)(CFDataRef data, CFOptionFlags option);
};
const Codec kCodecs[] = {
    {"XML", ReadXML, WriteXML, kDocument, ReadXML},
    {"binary", ReadBinary, WriteBinary, kDocument, ReadXML},
    {"JSON", ReadJSON, WriteJSON, kJSONDocument, ReadJSON},
};

// Read before any allocation is made to fail.
CFPropertyListRef ValueFor(const Codec &codec) {
    CFDataRef data = Wrap(codec.document);
    CFPropertyListRef plist = codec.readDocument(data, kCFPropertyListImmutable);
    CFRelease(data);
    return plist;
}

// A result under a failing allocator: none, when the failure happened, or the whole expected value.
// Takes the result over.
bool FailedOrEqual(CFTypeRef produced, CFTypeRef expected) {
    if (produced == nullptr) return AllocationFailed();
    const bool equal = CFEqual(produced, expected);
    CFRelease(produced);
    return equal;
}

TEST(AllocationFailure, ReaderReturnsNullOrTheWholeValue) {
    for (const Codec &codec : kCodecs) {
        SCOPED_TRACE(codec.name);
        CFPropertyListRef expected = ValueFor(codec);
        ASSERT_NE(expected, nullptr);
        CFDataRef data = codec.write(expected);
        ASSERT_NE(data, nullptr);
        for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainersAndLeaves}) {
            ForEveryFailure([&] { return FailedOrEqual(codec.read(data, option), expected); });
        }
        CFRelease(data);
        CFRelease(expected);
    }
}

TEST(AllocationFailure, WriterReturnsNullOrTheWholeDocument) {
    for (const Codec &codec : kCodecs) {
        SCOPED_TRACE(codec.name);
        CFPropertyListRef plist = ValueFor(codec);
        ASSERT_NE(plist, nullptr);
        CFDataRef expected = codec.write(plist);
        ASSERT_NE(expected, nullptr);
        ForEveryFailure([&] { return FailedOrEqual(codec.write(plist), expected); });
        CFRelease(expected);
        CFRelease(plist);
    }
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
