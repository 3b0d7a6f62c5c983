// Any bytes that start like a binary property list, through CFPropertyListCreateWithData with each
// mutability option: no crash, no leak, an error exactly when the result is null. Whatever is accepted
// is a valid property list that writes back as binary, reads back to the same value and writes the
// same bytes again (the round-trip oracle). libplist is the differential oracle for values: whatever
// we accept and libplist also decodes must be the same value in a canonical form that both sides
// can produce (libplist keeps no sign with its integers, dates only in 32-bit seconds, and strings only
// up to their first NUL). Trees with a NUL in a dictionary key are not given to libplist: its
// dictionary iterator asserts that keys hold none. Inputs we accept and libplist refuses are not failures:
// libplist 2.2 refuses some documents that other writers produce; set KESTRIN_FUZZ_LOG_DISAGREEMENTS to list
// them.
#include <CoreFoundation/CoreFoundation.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "cf_text.h"
#include "plist_fuzz_support.h"

using plist_fuzz::Check;

namespace {

std::string Hex(const unsigned char *p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0xF];
    }
    return out;
}

std::string RealForm(double d) {
    if (std::isnan(d)) return "nan";
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return std::to_string(bits);
}

// Seconds as libplist 2.2 reports them (32-bit, toward zero), or "?" outside that range.
std::string DateForm(double seconds) {
    if (!(seconds > -2147483648.0 && seconds < 2147483648.0)) return "?";
    return std::to_string(static_cast<int32_t>(seconds));
}

// Text up to its first NUL, as libplist keeps strings.
std::string UpToNul(std::string text) {
    text.resize(std::strlen(text.c_str()));
    return text;
}

using kestrin_test::Utf8;

// Set by Canonical when a dictionary key holds a NUL.
bool keyWithNul = false;

// The canonical form of one of our values (recursion is fine here: the reader bounds the depth).
std::string Canonical(CFTypeRef value) {
    CFTypeID type = CFGetTypeID(value);
    if (type == CFStringGetTypeID()) return "s" + UpToNul(Utf8(static_cast<CFStringRef>(value)));
    if (type == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "t" : "f";
    if (type == CFNumberGetTypeID()) {
        auto number = static_cast<CFNumberRef>(value);
        if (CFNumberIsFloatType(number)) {
            double d = 0;
            CFNumberGetValue(number, kCFNumberFloat64Type, &d);
            return "r" + RealForm(d);
        }
        int64_t i = 0;
        CFNumberGetValue(number, kCFNumberSInt64Type, &i);  // the low 64 bits also of unsigned values
        return "i" + std::to_string(static_cast<uint64_t>(i));
    }
    if (type == CFDateGetTypeID())
        return "D" + DateForm(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value)));
    if (type == CFDataGetTypeID()) {
        auto data = static_cast<CFDataRef>(value);
        return "d" + Hex(CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)));
    }
    if (type == CFArrayGetTypeID()) {
        auto array = static_cast<CFArrayRef>(value);
        std::string out = "[";
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
            out += Canonical(CFArrayGetValueAtIndex(array, i)) + ",";
        return out + "]";
    }
    auto dictionary = static_cast<CFDictionaryRef>(value);
    std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(dictionary))),
        values(keys.size());
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    std::map<std::string, std::string> entries;
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string key = Utf8(static_cast<CFStringRef>(keys[i]));
        if (key.find('\0') != std::string::npos) keyWithNul = true;
        entries[UpToNul(key)] = Canonical(values[i]);
    }
    std::string out = "{";
    for (const auto &[key, entry] : entries) out += key + ":" + entry + ",";
    return out + "}";
}

// The same form of a libplist node; duplicate keys resolve as ours do (the last one wins).
std::string Canonical(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            uint64_t length = 0;
            const char *text = plist_get_string_ptr(node, &length);
            return "s" + UpToNul(std::string(text, static_cast<size_t>(length)));
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b ? "t" : "f";
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return "i" + std::to_string(u);
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return "r" + RealForm(d);
        }
        case PLIST_DATE: {
            int32_t seconds = 0, microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            return "D" + std::to_string(seconds);
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char *bytes = plist_get_data_ptr(node, &length);
            return "d" + Hex(reinterpret_cast<const unsigned char *>(bytes), static_cast<size_t>(length));
        }
        case PLIST_ARRAY: {
            std::string out = "[";
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
                out += Canonical(plist_array_get_item(node, i)) + ",";
            return out + "]";
        }
        case PLIST_DICT: {
            std::map<std::string, std::string> entries;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char *key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (item == nullptr) break;
                entries[key != nullptr ? key : ""] = Canonical(item);
                std::free(key);
            }
            std::free(it);
            std::string out = "{";
            for (const auto &[key, entry] : entries) out += key + ":" + entry + ",";
            return out + "}";
        }
        default:
            return "?other";
    }
}

// Dates outside libplist's 32-bit seconds compare as "?" on our side; libplist's own value there is
// truncated, so such trees are not compared.
bool HasFarDate(const std::string &canonical) { return canonical.find("D?") != std::string::npos; }

void CompareWithLibplist(const uint8_t *bytes, size_t size, CFPropertyListRef ours) {
    keyWithNul = false;
    std::string a = Canonical(ours);
    if (size > UINT32_MAX || keyWithNul || HasFarDate(a)) return;
    plist_t theirs = nullptr;
    plist_from_bin(reinterpret_cast<const char *>(bytes), static_cast<uint32_t>(size), &theirs);
    if (theirs == nullptr) {
        if (std::getenv("KESTRIN_FUZZ_LOG_DISAGREEMENTS") != nullptr) {
            std::fprintf(stderr, "accepted, libplist refuses: %s\n",
                         Hex(bytes, size < 256 ? size : 256).c_str());
        }
        return;
    }
    std::string b = Canonical(theirs);
    plist_free(theirs);
    if (a != b) std::fprintf(stderr, "ours:     %s\nlibplist: %s\n", a.c_str(), b.c_str());
    Check(a == b, "decoded differently from libplist");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    if (size < 6 || std::memcmp(bytes, "bplist", 6) != 0) return 0;
    CFDataRef input = plist_fuzz::WrapBytes(bytes, size);
    for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainersAndLeaves}) {
        CFErrorRef error = nullptr;
        CFPropertyListFormat format = kCFPropertyListOpenStepFormat;
        CFPropertyListRef plist =
            CFPropertyListCreateWithData(kCFAllocatorDefault, input, option, &format, &error);
        Check((plist == nullptr) != (error == nullptr), "exactly one of result and error");
        if (error != nullptr) {
            CFStringRef description = CFErrorCopyDescription(error);
            Check(description != nullptr && CFStringGetLength(description) > 0, "empty error description");
            Check(Utf8(description).find('\n') == std::string::npos, "error of more than one line");
            CFRelease(description);
            CFRelease(error);
            continue;
        }
        Check(format == kCFPropertyListBinaryFormat_v1_0, "binary document not reported as binary");
        Check(CFPropertyListIsValid(plist, kCFPropertyListBinaryFormat_v1_0), "accepted value is not valid");
        CFDataRef written = CFPropertyListCreateData(kCFAllocatorDefault, plist,
                                                     kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
        Check(written != nullptr, "accepted value does not write");
        CFPropertyListRef again =
            CFPropertyListCreateWithData(kCFAllocatorDefault, written, option, nullptr, nullptr);
        Check(again != nullptr, "written document does not read back");
        Check(plist_fuzz::SameValue(plist, again), "value changed in a write and read");
        CFDataRef rewritten = CFPropertyListCreateData(kCFAllocatorDefault, again,
                                                       kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
        Check(rewritten != nullptr && CFEqual(written, rewritten), "second write differs");
        if (option == kCFPropertyListImmutable) CompareWithLibplist(bytes, size, plist);
        CFRelease(rewritten);
        CFRelease(again);
        CFRelease(written);
        CFRelease(plist);
    }
    CFRelease(input);
    return 0;
}
