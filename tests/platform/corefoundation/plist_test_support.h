// Helpers shared by the property-list tests: building values, and running the
// XML codec on std::string documents.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cf_text.h"
#include "number_internal.h"
#include "platform/common/cf_owner.h"
#include "runtime.h"

namespace plist_test {

// Values of any type, held by the production owner.
using Ref = kestrin::CFOwner<CFTypeRef>;

// One more reference to object, for a second holder of the same value.
inline Ref Retained(CFTypeRef object) { return Ref(object != nullptr ? CFRetain(object) : nullptr); }

// Passes the length, so NUL characters inside the text survive. Bytes that are not valid UTF-8
// give an empty Ref, as CFStringCreateWithBytes returns null for them.
inline Ref Str(const std::string &utf8) {
    return Ref(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(utf8.data()),
                                       static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
}
// Takes raw UTF-16 units, which makes strings possible that Str cannot build, such as one with a
// lone surrogate: UTF-8 has no valid form for it.
inline Ref Units(std::initializer_list<UniChar> units) {
    std::vector<UniChar> v(units);
    return Ref(CFStringCreateWithCharacters(kCFAllocatorDefault, v.data(), static_cast<CFIndex>(v.size())));
}
inline Ref Int(int64_t value) {
    return Ref(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}
// Stays a real even for whole values, so Real(2) and Int(2) are different kinds of number to
// SameBits.
inline Ref Real(double value) {
    return Ref(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value));
}
// Counts seconds from 2001-01-01T00:00:00Z, so Date(1) is one second past that midnight and
// earlier dates are negative.
inline Ref Date(double absoluteTime) { return Ref(CFDateCreate(kCFAllocatorDefault, absoluteTime)); }
inline Ref Bytes(const std::string &bytes) {
    return Ref(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(bytes.data()),
                            static_cast<CFIndex>(bytes.size())));
}
// The vector only borrows the pointers. The array retains each item through its callbacks before
// the temporary Refs in the list go away, so every item must hold an object.
inline Ref Array(std::initializer_list<Ref> items) {
    std::vector<CFTypeRef> values;
    for (const Ref &item : items) values.push_back(item.get());
    return Ref(CFArrayCreate(kCFAllocatorDefault, values.data(), static_cast<CFIndex>(values.size()),
                             &kCFTypeArrayCallBacks));
}
// Keys and values go into two parallel vectors, as CFDictionaryCreate expects; the dictionary
// retains both, so the Refs in pairs may end with the call.
inline Ref Dict(std::initializer_list<std::pair<Ref, Ref>> pairs) {
    std::vector<CFTypeRef> keys, values;
    for (const auto &pair : pairs) {
        keys.push_back(pair.first.get());
        values.push_back(pair.second.get());
    }
    return Ref(CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(),
                                  static_cast<CFIndex>(keys.size()), &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks));
}

// inner inside levels one-element arrays.
inline Ref Nest(size_t levels, Ref inner) {
    Ref value = std::move(inner);
    // Each round wraps the previous value, so Nest(2, x) is [[x]] and Nest(0, x) is x itself. The
    // move leaves the new array as the holder of the old value.
    for (size_t i = 0; i < levels; ++i) value = Array({std::move(value)});
    return value;
}

using kestrin_test::Utf8;

// Copies the bytes into the string before data releases them. A refusal gives "(null)", which no
// XML document can equal.
inline std::string Write(CFPropertyListRef plist) {
    Ref data(CFPropertyListCreateXMLData(kCFAllocatorDefault, plist));
    if (!data) return "(null)";
    return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(static_cast<CFDataRef>(data.get()))),
                       static_cast<size_t>(CFDataGetLength(static_cast<CFDataRef>(data.get()))));
}

struct Parsed {
    Ref plist;
    std::string error;  // the error string, "(null)" when none was stored
};

inline Parsed Read(const std::string &xml, CFOptionFlags option = kCFPropertyListImmutable) {
    Ref data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(xml.data()),
                          static_cast<CFIndex>(xml.size())));
    // An address that is not an object: if the reader left it untouched on success, Utf8 would be
    // given a bad pointer. The reader therefore has to store null when there is no error.
    CFStringRef error = reinterpret_cast<CFStringRef>(uintptr_t{1});  // must be overwritten
    Parsed parsed;
    parsed.plist = Ref(CFPropertyListCreateFromXMLData(kCFAllocatorDefault,
                                                       static_cast<CFDataRef>(data.get()), option, &error));
    // The text is copied out first, because the release below may free the string.
    parsed.error = Utf8(error);
    if (error != nullptr) CFRelease(error);
    return parsed;
}

// A document around the given body, as the writer frames it.
inline std::string Doc(const std::string &body) {
    // The body has to bring its own final newline, since </plist> is added directly after it.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "</plist>\n";
}

// Equal values, with reals compared bit for bit (so -0.0 differs from 0.0 and NaN equals NaN).
inline bool SameBits(CFTypeRef a, CFTypeRef b) {
    // The comparison by bits applies when a and b are numbers themselves; containers go to CFEqual
    // at the end, which decides about the numbers inside them.
    if (CFGetTypeID(a) == CFNumberGetTypeID() && CFGetTypeID(b) == CFNumberGetTypeID()) {
        cf::NumberValue x = cf::ValueOf(static_cast<CFNumberRef>(a)),
                        y = cf::ValueOf(static_cast<CFNumberRef>(b));
        // An integer never matches a real here, even when both are 1.
        if (x.kind != y.kind) return false;
        if (x.kind == cf::NumberKind::kFloat) return std::memcmp(&x.d, &y.d, sizeof x.d) == 0;
        return x.i == y.i && x.u == y.u;
    }
    return CFEqual(a, b);
}

// Where the tree breaks the mutability rules of an option ("" when nowhere): containers are mutable
// unless the option is kCFPropertyListImmutable, strings and data only under
// kCFPropertyListMutableContainersAndLeaves, dictionary keys never.
inline std::string MutabilityMismatch(CFTypeRef value, CFOptionFlags option,
                                      const std::string &path = "root") {
    // Walks the tree depth first and returns the path of the first mismatch, such as "root/a/0"
    // for the first element of the array under key a. A container is checked before its contents.
    CFTypeID type = CFGetTypeID(value);
    bool containers = option != kCFPropertyListImmutable;
    bool leaves = option == kCFPropertyListMutableContainersAndLeaves;
    if (type == CFArrayGetTypeID()) {
        if (cf::IsMutable(value) != containers) return path;
        auto array = static_cast<CFArrayRef>(value);
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
            std::string inner =
                MutabilityMismatch(CFArrayGetValueAtIndex(array, i), option, path + "/" + std::to_string(i));
            if (!inner.empty()) return inner;
        }
    } else if (type == CFDictionaryGetTypeID()) {
        if (cf::IsMutable(value) != containers) return path;
        auto dictionary = static_cast<CFDictionaryRef>(value);
        // CFDictionaryGetKeysAndValues fills buffers of the caller, so both vectors must already
        // have room for the full count.
        std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(dictionary)));
        std::vector<const void *> values(keys.size());
        CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
        for (size_t i = 0; i < keys.size(); ++i) {
            // Assumes string keys, as property lists have; the name serves the key's own report
            // and the paths below it.
            std::string name = path + "/" + Utf8(static_cast<CFStringRef>(keys[i]));
            if (cf::IsMutable(keys[i])) return name + " (key)";
            std::string inner = MutabilityMismatch(values[i], option, name);
            if (!inner.empty()) return inner;
        }
    } else if (type == CFStringGetTypeID() || type == CFDataGetTypeID()) {
        if (cf::IsMutable(value) != leaves) return path;
    }
    // Other types, such as numbers, dates and booleans, have no mutable form and match under any
    // option.
    return "";
}

}  // namespace plist_test
