/*
 * Turns a property list into indented text by walking it recursively and appending to one string.
 * DumpPropertyList starts the walk at depth 0, and Dump picks a branch by the node's Core
 * Foundation type: dictionaries and arrays recurse, and leaves go to a small formatter. String
 * text, keys included, passes through StringToUtf8 before it is quoted. Each branch of Dump ends
 * its own output with a newline, which is what lets a parent write a label and leave the rest of
 * the line to the child.
 */
#include "plist_dump.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "../../platform/common/cf_owner.h"

namespace {

// With '?' as the loss byte a lone surrogate is replaced and the conversion runs to the end, so
// the result can be ignored.
std::string Utf8(CFStringRef string) {
    std::string out;
    (void)StringToUtf8(string, '?', out);
    return out;
}

// Works on UTF-8 bytes: a byte 0x01 becomes \x01, while bytes from 0x80 up pass through and keep
// multi-byte characters whole. The cast to unsigned char matters for those, because a signed char
// would make them negative and so less than 0x20.
std::string Quoted(CFStringRef string) {
    std::string out = "\"";
    for (char c : Utf8(string)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            (void)std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Number(CFNumberRef number) {
    char text[64];
    if (CFNumberIsFloatType(number)) {
        // Seventeen significant digits are enough to tell any two doubles apart; the price is that
        // 0.1 prints as 0.10000000000000001.
        double value = 0;
        (void)CFNumberGetValue(number, kCFNumberDoubleType, &value);
        (void)std::snprintf(text, sizeof text, "%.17g", value);
        return text;
    }
    int64_t value = 0;
    if (CFNumberGetValue(number, kCFNumberSInt64Type, &value)) {
        (void)std::snprintf(text, sizeof text, "%" PRId64, value);
    } else {
        (void)std::snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(value));
    }
    return text;
}

// The date's own description: "2001-01-01 00:00:00 +0000", or seconds where no calendar year fits.
std::string Date(CFDateRef date) {
    kestrin::CFOwner description(CFCopyDescription(date));
    return description ? Utf8(description.get()) : "<date>";
}

std::string Data(CFDataRef data) {
    CFIndex length = CFDataGetLength(data);
    const UInt8 *bytes = CFDataGetBytePtr(data);
    std::string out = "{length = " + std::to_string(length) + ", bytes = 0x";
    static const char kHex[] = "0123456789abcdef";
    // At most 24 bytes are shown, high digit first: 30 bytes give 48 hex digits and "...", exactly
    // 24 give no dots, and empty data ends in "0x}".
    CFIndex shown = std::min<CFIndex>(length, 24);
    for (CFIndex i = 0; i < shown; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    if (shown < length) out += "...";
    return out + "}";
}

// A strict less-than, as std::sort requires. With no compare flags the order is case-sensitive and
// not numeric, so "item10" comes before "item2". Both arguments must be strings, as property list
// keys are.
bool KeyLess(CFTypeRef a, CFTypeRef b) {
    return CFStringCompare(static_cast<CFStringRef>(a), static_cast<CFStringRef>(b),
                           CFStringCompareFlags(0)) == kCFCompareLessThan;
}

// Depth is bounded by the reader's nesting limit, so plain recursion is safe here.
void Dump(CFTypeRef node, int depth, std::string &out) {
    // The opening bracket follows the parent's label, so indent serves only the children and the
    // closing bracket. A dictionary holding "a" with the array [1] gives "{", then two spaces and
    // "a" => [, four spaces and 0 => 1, two spaces and "]", and "}".
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    CFTypeID type = CFGetTypeID(node);
    if (type == CFDictionaryGetTypeID()) {
        auto dict = static_cast<CFDictionaryRef>(node);
        // The vector must have its full size before the call, which writes one pointer per entry
        // with no bound of its own. The keys are borrowed from dict.
        std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(dict)));
        CFDictionaryGetKeysAndValues(dict, keys.data(), nullptr);
        // A dictionary has no defined order, so sorting keeps the output the same from run to run.
        std::sort(keys.begin(), keys.end(), KeyLess);
        out += "{\n";
        for (const void *key : keys) {
            out += indent + "  " + Quoted(static_cast<CFStringRef>(key)) + " => ";
            Dump(CFDictionaryGetValue(dict, key), depth + 1, out);
        }
        out += indent + "}\n";
    } else if (type == CFArrayGetTypeID()) {
        auto array = static_cast<CFArrayRef>(node);
        out += "[\n";
        for (CFIndex i = 0, n = CFArrayGetCount(array); i < n; ++i) {
            out += indent + "  " + std::to_string(i) + " => ";
            Dump(CFArrayGetValueAtIndex(array, i), depth + 1, out);
        }
        out += indent + "]\n";
    } else if (type == CFStringGetTypeID()) {
        out += Quoted(static_cast<CFStringRef>(node)) + "\n";
    } else if (type == CFNumberGetTypeID()) {
        out += Number(static_cast<CFNumberRef>(node)) + "\n";
    } else if (type == CFBooleanGetTypeID()) {
        out += CFBooleanGetValue(static_cast<CFBooleanRef>(node)) ? "true\n" : "false\n";
    } else if (type == CFDateGetTypeID()) {
        out += Date(static_cast<CFDateRef>(node)) + "\n";
    } else if (type == CFDataGetTypeID()) {
        out += Data(static_cast<CFDataRef>(node)) + "\n";
    } else {
        out += "<unknown>\n";
    }
}

}  // namespace

bool StringToUtf8(CFStringRef string, UInt8 lossByte, std::string &out) {
    const CFRange whole = CFRangeMake(0, CFStringGetLength(string));
    // The first call has no buffer and only measures; the second fills exactly that many bytes.
    // Both need the same lossByte, or the size would not fit. "aé" is 2 UTF-16 units but 3 bytes.
    CFIndex needed = 0;
    (void)CFStringGetBytes(string, whole, kCFStringEncodingUTF8, lossByte, false, nullptr, 0, &needed);
    out.assign(static_cast<size_t>(needed), '\0');
    const CFIndex converted = CFStringGetBytes(string, whole, kCFStringEncodingUTF8, lossByte, false,
                                               reinterpret_cast<UInt8 *>(out.data()), needed, &needed);
    out.resize(static_cast<size_t>(needed));
    // The call returns the UTF-16 units it consumed, not bytes, so it is compared with the
    // string's length; a smaller count means it stopped early.
    return converted == whole.length;
}

std::string DumpPropertyList(CFPropertyListRef plist) {
    std::string out;
    Dump(plist, 0, out);
    return out;
}
