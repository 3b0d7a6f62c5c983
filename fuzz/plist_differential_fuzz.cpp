// Differential fuzzing against libexpat: whatever the library's reader accepts, expat must find well
// formed, and the expat-based decoder must decode to the same value.
#include <CoreFoundation/CoreFoundation.h>

#include "expat_plist_decoder.h"
#include "plist_fuzz_support.h"

using plist_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    CFDataRef input = plist_fuzz::WrapBytes(bytes, size);
    CFPropertyListRef ours =
        CFPropertyListCreateFromXMLData(kCFAllocatorDefault, input, kCFPropertyListImmutable, nullptr);
    CFRelease(input);
    if (ours == nullptr) return 0;
    plist_fuzz::ExpatResult theirs = plist_fuzz::DecodeWithExpat(bytes, size);
    Check(theirs.wellFormed, "accepted a document that expat finds malformed");
    Check(theirs.plist != nullptr, "accepted a document that the expat decoder refuses");
    Check(plist_fuzz::SameValue(ours, theirs.plist), "decoded differently from the expat decoder");
    CFRelease(theirs.plist);
    CFRelease(ours);
    return 0;
}
