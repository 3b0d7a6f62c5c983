// Errors: an immutable domain, code and user-info dictionary.
#include "error_internal.h"

#include <cstdio>

#include "string_internal.h"

// Builds error objects and the constant strings that name their domains and description key.
// CFErrorCreate is where an object gets its fields: it holds a retained domain and its own copy of
// the user info, which the class table's functions later compare, hash and release. Failures
// inside the library pass from ReportError through CreateErrorWithDescription to CFErrorCreate,
// with the reason stored under the key that CFErrorCopyDescription looks up first.
struct __CFError {
    CFRuntimeBase base;
    CFStringRef domain;
    CFIndex code;
    CFDictionaryRef userInfo;  // null when made without one
};

namespace {

// The length is given by hand and must match the text, since nothing here counts it:
// "NSDescription" is 13.
constexpr __CFString ConstantString(const char *text, CFIndex length) noexcept {
    return {cf::ImmortalBase(cf::kTypeString, __kCFConstantStringInfo & ~cf::kInfoTypeMask), text, length};
}

constexpr __CFString kPosixDomain = ConstantString("NSPOSIXErrorDomain", 18);
constexpr __CFString kCocoaDomain = ConstantString("NSCocoaErrorDomain", 18);
constexpr __CFString kDescriptionKey = ConstantString("NSDescription", 13);

void FinalizeError(CFTypeRef object) noexcept {
    auto error = static_cast<CFErrorRef>(object);
    CFRelease(error->domain);
    if (error->userInfo != nullptr) CFRelease(error->userInfo);
}

bool EqualErrors(CFTypeRef a, CFTypeRef b) noexcept {
    auto x = static_cast<CFErrorRef>(a), y = static_cast<CFErrorRef>(b);
    if (x->code != y->code || !CFEqual(x->domain, y->domain)) return false;
    // With a null on either side, only two nulls are equal, so an error without user info differs
    // from one holding an empty dictionary.
    if (x->userInfo == nullptr || y->userInfo == nullptr) return x->userInfo == y->userInfo;
    return CFEqual(x->userInfo, y->userInfo);
}

CFHashCode HashError(CFTypeRef object) noexcept {
    auto error = static_cast<CFErrorRef>(object);
    // User info stays out of the hash. Equal errors still hash alike because they share code and
    // domain; errors that differ only in user info collide.
    return cf::MixHash(static_cast<UInt64>(error->code) ^ CFHash(error->domain));
}

}  // namespace

const cf::RuntimeClass cf::kErrorClass = {"CFError", FinalizeError, EqualErrors, HashError, nullptr};

const CFErrorDomain kCFErrorDomainPOSIX = &kPosixDomain;
const CFErrorDomain kCFErrorDomainCocoa = &kCocoaDomain;
const CFStringRef kCFErrorDescriptionKey = &kDescriptionKey;

CFTypeID CFErrorGetTypeID(void) noexcept { return cf::kTypeError; }

CFErrorRef CFErrorCreate(CFAllocatorRef, CFErrorDomain domain, CFIndex code,
                         CFDictionaryRef userInfo) noexcept {
    if (domain == nullptr) return nullptr;
    CFDictionaryRef info = nullptr;
    if (userInfo != nullptr) {
        // The copy keeps the error unchanged if the caller later alters a mutable dictionary.
        info = CFDictionaryCreateCopy(kCFAllocatorDefault, userInfo);
        if (info == nullptr) return nullptr;
    }
    auto *error = cf::NewObject<__CFError>(cf::kTypeError);
    if (error == nullptr) {
        if (info != nullptr) CFRelease(info);
        return nullptr;
    }
    error->domain = static_cast<CFStringRef>(CFRetain(domain));
    error->code = code;
    error->userInfo = info;
    return error;
}

CFErrorDomain CFErrorGetDomain(CFErrorRef err) noexcept { return err->domain; }

CFIndex CFErrorGetCode(CFErrorRef err) noexcept { return err->code; }

// The caller releases the result in both cases; an error made without user info yields a new empty
// dictionary.
CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef err) noexcept {
    if (err->userInfo != nullptr) return static_cast<CFDictionaryRef>(CFRetain(err->userInfo));
    return CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

CFStringRef CFErrorCopyDescription(CFErrorRef err) noexcept {
    if (err->userInfo != nullptr) {
        CFTypeRef description = CFDictionaryGetValue(err->userInfo, kCFErrorDescriptionKey);
        // A description that is not a string is passed over in favour of the generated text.
        if (cf::IsType(description, cf::kTypeString)) return static_cast<CFStringRef>(CFRetain(description));
    }
    char domain[128];
    // A domain that does not fit in the buffer is left blank, giving "( error 5.)" for code 5.
    if (!CFStringGetCString(err->domain, domain, sizeof domain, kCFStringEncodingUTF8)) domain[0] = '\0';
    char text[256];
    // At most 127 domain bytes, 20 for the number and 47 of fixed text make 194, so the text is
    // never cut and n is its true length.
    int n = std::snprintf(text, sizeof text, "The operation couldn't be completed. (%s error %ld.)", domain,
                          static_cast<long>(err->code));
    return cf::CreateStringFromUtF8(reinterpret_cast<const unsigned char *>(text), static_cast<size_t>(n),
                                    false);
}

namespace cf {

CFErrorRef CreateErrorWithDescription(CFIndex code, const char *description) noexcept {
    size_t length = std::strlen(description);
    CFStringRef text =
        CreateStringFromUtF8(reinterpret_cast<const unsigned char *>(description), length, false);
    if (text == nullptr) return nullptr;
    const void *keys[] = {kCFErrorDescriptionKey};
    const void *values[] = {text};
    CFDictionaryRef info =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    // The dictionary retains the string itself, so this reference goes before the null check and
    // both paths are covered.
    CFRelease(text);
    if (info == nullptr) return nullptr;
    CFErrorRef error = CFErrorCreate(kCFAllocatorDefault, kCFErrorDomainCocoa, code, info);
    CFRelease(info);
    return error;
}

void ReportError(CFErrorRef *error, CFIndex code, const char *description) noexcept {
    if (error != nullptr) *error = CreateErrorWithDescription(code, description);
}

}  // namespace cf
