/*
 * Reads key paths and follows them through a property list. The text is split into components, and
 * the walk then takes one component per level, as a key in a dictionary or as an index in an
 * array, recording where it stands. It also records the dictionary from which the rest of the way
 * runs through dictionaries alone, which nested edits start from. Failures come back as a reason
 * that names the component and its holder.
 */
#include "key_path.h"

#include "../../platform/common/cf_owner.h"
#include "plist/pl_utilities.h"

namespace {

// CFGetTypeID must not be given null, so a null value counts as being of no type.
bool IsType(CFTypeRef value, CFTypeID type) { return value != nullptr && CFGetTypeID(value) == type; }

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

}  // namespace

// A path of a\.b.c gives "a.b" and "c". A backslash before any other character is kept as it is.
// Empty components are kept too: "a..b" gives three, and an empty text gives one empty component.
std::vector<std::string> SplitKeyPath(const std::string &text) {
    std::vector<std::string> components(1);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '.' || text[i + 1] == '\\')) {
            components.back() += text[++i];
        } else if (c == '.') {
            components.emplace_back();
        } else {
            components.back() += c;
        }
    }
    return components;
}

// Eighteen digits stay below the 64-bit limit of about 9.2e18, so the sum cannot overflow. Leading
// zeros are accepted: "007" is 7. index is left alone on failure.
bool ParseIndex(const std::string &component, CFIndex &index) {
    if (component.empty() || component.size() > 18) return false;
    CFIndex value = 0;
    for (char c : component) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    index = value;
    return true;
}

const char *DescribeType(CFTypeRef value) {
    if (IsType(value, CFDictionaryGetTypeID())) return "a dictionary";
    if (IsType(value, CFArrayGetTypeID())) return "an array";
    if (IsType(value, CFStringGetTypeID())) return "a string";
    if (IsType(value, CFBooleanGetTypeID())) return "a boolean";
    if (IsType(value, CFNumberGetTypeID())) {
        return CFNumberIsFloatType(static_cast<CFNumberRef>(value)) ? "a real" : "an integer";
    }
    if (IsType(value, CFDateGetTypeID())) return "a date";
    if (IsType(value, CFDataGetTypeID())) return "data";
    return "a value";
}

// The caller owns the returned string. Null means that the bytes are not valid UTF-8.
CFStringRef CreateKey(const std::string &component) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(component.data()),
                                   static_cast<CFIndex>(component.size()), kCFStringEncodingUTF8, false);
}

// count lets a caller stop early: the full size reaches the value, one less reaches its container,
// and 0 stays at the root.
bool WalkKeyPath(CFPropertyListRef root, const std::vector<std::string> &components, size_t count,
                 KeyPathStop &stop, std::string &reason) {
    stop = KeyPathStop{root, IsType(root, CFDictionaryGetTypeID()) ? root : nullptr, 0};
    for (size_t i = 0; i < count; ++i) {
        const std::string &component = components[i];
        const std::string holder = i == 0 ? std::string("the root") : Quoted(components[i - 1]);
        CFTypeRef current = stop.value;
        if (IsType(current, CFDictionaryGetTypeID())) {
            kestrin::CFOwner key(CreateKey(component));
            if (!key) {
                reason = "key " + Quoted(component) + " is not UTF-8";
                return false;
            }
            const CFTypeRef keys[] = {key.get()};
            // Looking up one key at a time lets the reason name the exact key that is missing.
            if (PLDictionaryGetNestedValue(static_cast<CFDictionaryRef>(current), keys, 1, &stop.value) !=
                noErr) {
                reason = "no key " + Quoted(component) + " in " + holder;
                return false;
            }
            continue;
        }
        if (IsType(current, CFArrayGetTypeID())) {
            auto array = static_cast<CFArrayRef>(current);
            CFIndex index = 0;
            if (!ParseIndex(component, index)) {
                reason = Quoted(component) + " is no index into the array " + holder;
                return false;
            }
            if (index >= CFArrayGetCount(array)) {
                reason = "index " + component + " is out of range of the array " + holder + " (" +
                         std::to_string(CFArrayGetCount(array)) + " elements)";
                return false;
            }
            stop.value = CFArrayGetValueAtIndex(array, index);
            // The base moves only when an array element is a dictionary; steps from dictionary to
            // dictionary keep it. After "a.0.b" with dictionaries at 0 and b, the base is element
            // 0 and baseComponent is 2.
            if (IsType(stop.value, CFDictionaryGetTypeID())) {
                stop.dictionaryBase = stop.value;
                stop.baseComponent = i + 1;
            }
            continue;
        }
        reason = holder + " is " + DescribeType(current) + ", not a dictionary or array";
        return false;
    }
    return true;
}
