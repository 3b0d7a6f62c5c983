// KestrinResponseError: the command's status is the 32-bit signed number under the error-number key;
// anything else there reads as coreFoundationUnknownErr.
#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>

#include <string>

#include "client_test_support.h"
#include "platform/common/cf_owner.h"

namespace {

using kestrin::CFOwner;

// The result is a new reference that the caller must release; value must point to the C type that
// type names, since CFNumberCreate reads it through an untyped pointer.
CFNumberRef Number(CFNumberType type, const void *value) { return CFNumberCreate(nullptr, type, value); }

TEST(ResponseErrorTest, ReadsOnlyA32BitSignedNumber) {
    const SInt32 zero = 0;
    const SInt32 paramError = paramErr;
    const SInt32 lowest = INT32_MIN;
    const SInt64 wideButFits = errAuthorizationDenied;
    // 2^40 has 32 zero low bits, so a reader that merely truncated it would get 0 and report
    // noErr.
    const SInt64 tooWide = SInt64{1} << 40;
    // Converting 2.5 to an integer loses the half, while 5.0 converts exactly to 5.
    const double fraction = 2.5;
    const double whole = 5.0;
    // The constants in the table are retained so that the loop can release each non-null value
    // alike.
    struct Case {
        const char *name;
        CFTypeRef value;  // consumed; null: no entry
        OSStatus expected;
    } cases[] = {
        {"0", Number(kCFNumberSInt32Type, &zero), noErr},
        {"paramErr", Number(kCFNumberSInt32Type, &paramError), paramErr},
        {"INT32_MIN", Number(kCFNumberSInt32Type, &lowest), INT32_MIN},
        {"a 64-bit number that fits", Number(kCFNumberSInt64Type, &wideButFits), errAuthorizationDenied},
        {"a 64-bit number that does not fit", Number(kCFNumberSInt64Type, &tooWide),
         coreFoundationUnknownErr},
        {"a whole floating-point number", Number(kCFNumberFloat64Type, &whole), 5},
        {"a fraction", Number(kCFNumberFloat64Type, &fraction), coreFoundationUnknownErr},
        {"a string", CFRetain(CFSTR("0")), coreFoundationUnknownErr},
        {"a Boolean", CFRetain(kCFBooleanFalse), coreFoundationUnknownErr},
        {"no entry", nullptr, coreFoundationUnknownErr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CFOwner<CFMutableDictionaryRef> response(CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        // Keeps the dictionary non-empty even in the "no entry" case, where the count is 1 instead
        // of 2.
        CFDictionarySetValue(response.get(), CFSTR("Other"), CFSTR("entries are ignored"));
        if (c.value != nullptr) {
            CFDictionarySetValue(response.get(), kKestrinErrorNumberKey, c.value);
            // The dictionary's value callbacks retained the value, so this drops only the table's
            // reference.
            CFRelease(c.value);
        }
        CFIndex count = CFDictionaryGetCount(response.get());
        EXPECT_STATUS(c.expected, KestrinResponseError(response.get()));
        EXPECT_EQ(count, CFDictionaryGetCount(response.get())) << "the response was changed";
        // 1 is the reference from CFDictionaryCreateMutable.
        EXPECT_EQ(1, CFGetRetainCount(response.get())) << "the response was consumed or retained";
    }
}

// A run can return noErr with a null response, when the tool exits 0 without answering; this keeps
// that from reading as the command's success.
TEST(ResponseErrorTest, NoResponseIsCoreFoundationUnknownErr) {
    EXPECT_STATUS(coreFoundationUnknownErr, KestrinResponseError(nullptr));
}

}  // namespace
