// Any bytes through CFPropertyListCreateFromXMLData with each mutability option: no crash, no leak,
// an error string exactly when the result is null; whatever is accepted is a valid property list,
// writes back, re-reads to the same value and writes the same bytes again.
#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <initializer_list>

#include "plist_fuzz_support.h"
#include "runtime.h"

using plist_fuzz::Check;

namespace {

// Looks at the outermost value only, so a wrong leaf inside a container goes unnoticed here.
// Containers must be mutable under both mutable options, strings and data only under the last: a
// top-level string read with kCFPropertyListMutableContainers has to be immutable. Numbers, dates
// and booleans pass unchecked.
void CheckMutability(CFTypeRef plist, CFOptionFlags option) {
    CFTypeID type = CFGetTypeID(plist);
    if (type == CFArrayGetTypeID() || type == CFDictionaryGetTypeID()) {
        Check(cf::IsMutable(plist) == (option != kCFPropertyListImmutable), "container mutability");
    } else if (type == CFStringGetTypeID() || type == CFDataGetTypeID()) {
        Check(cf::IsMutable(plist) == (option == kCFPropertyListMutableContainersAndLeaves),
              "leaf mutability");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    CFDataRef input = plist_fuzz::WrapBytes(bytes, size);
    for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainers,
                                 kCFPropertyListMutableContainersAndLeaves}) {
        // Null again on each pass, so a string released in an earlier pass cannot be mistaken for
        // a new error.
        CFStringRef error = nullptr;
        CFPropertyListRef plist = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, input, option, &error);
        Check((plist == nullptr) != (error == nullptr), "exactly one of result and error string");
        if (error != nullptr) {
            Check(CFStringGetLength(error) > 0, "empty error string");
            CFRelease(error);
            // The check above has shown plist to be null here, so the error string was all there
            // was to release.
            continue;
        }
        CheckMutability(plist, option);
        Check(CFPropertyListIsValid(plist, kCFPropertyListXMLFormat_v1_0), "accepted value is not valid");

        CFDataRef xml = CFPropertyListCreateXMLData(kCFAllocatorDefault, plist);
        Check(xml != nullptr, "accepted value does not write");
        // Parsed with the same option but without an error slot, so a failure leaves no string to
        // release.
        CFPropertyListRef again = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, xml, option, nullptr);
        Check(again != nullptr, "written document does not read back");
        Check(plist_fuzz::SameValue(plist, again), "value changed in a write and read");
        CFDataRef xml2 = CFPropertyListCreateXMLData(kCFAllocatorDefault, again);
        // CFEqual on two CFData compares their bytes, which is stricter than the SameValue check
        // on the parsed values.
        Check(xml2 != nullptr && CFEqual(xml, xml2), "second write differs");

        CFPropertyListRef copy = CFPropertyListCreateDeepCopy(kCFAllocatorDefault, plist, option);
        Check(copy != nullptr && plist_fuzz::SameValue(plist, copy), "deep copy differs");
        CheckMutability(copy, option);

        // Each Create call handed over a reference, and one kept past its pass would show up as a
        // leak.
        CFRelease(copy);
        CFRelease(xml2);
        CFRelease(again);
        CFRelease(xml);
        CFRelease(plist);
    }
    CFRelease(input);
    return 0;
}
