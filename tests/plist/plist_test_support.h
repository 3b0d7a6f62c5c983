// Values for the property-list suites, written as XML so that a case reads like the tree it builds.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/common/cf_owner.h"

namespace pltest {

inline kestrin::CFOwner<CFStringRef> Str(const char *text) {
    return kestrin::CFOwner(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
}

// A property list from the XML of its value ("<dict>...</dict>"); null when it does not parse.
inline kestrin::CFOwner<CFPropertyListRef> Parse(const std::string &xml,
                                                 CFOptionFlags mutability = kCFPropertyListImmutable) {
    const std::string document = "<plist version=\"1.0\">" + xml + "</plist>";
    kestrin::CFOwner data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(document.data()),
                                       static_cast<CFIndex>(document.size())));
    return kestrin::CFOwner(
        CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data.get(), mutability, nullptr));
}

// A mutable dictionary whose nested containers are immutable, as a caller may well hold one.
inline kestrin::CFOwner<CFMutableDictionaryRef> MutableRoot(const std::string &xml) {
    kestrin::CFOwner parsed = Parse(xml);
    return kestrin::CFOwner(
        CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(parsed.get())));
}

// A key path of strings, in both of its forms.
class Path {
  public:
    Path(std::initializer_list<const char *> keys) {
        for (const char *key : keys) {
            strings_.push_back(Str(key));
            keys_.push_back(strings_.back().get());
        }
        array_.reset(CFArrayCreate(kCFAllocatorDefault, keys_.data(), static_cast<CFIndex>(keys_.size()),
                                   &kCFTypeArrayCallBacks));
    }
    const CFTypeRef *keys() const { return keys_.data(); }
    CFIndex count() const { return static_cast<CFIndex>(keys_.size()); }
    CFArrayRef array() const { return array_.get(); }
    std::string text() const {
        std::string out;
        for (const auto &key : strings_) {
            char buffer[256];
            (void)CFStringGetCString(key.get(), buffer, sizeof buffer, kCFStringEncodingUTF8);
            out += (out.empty() ? "" : ".") + std::string(buffer);
        }
        return out;
    }

  private:
    std::vector<kestrin::CFOwner<CFStringRef>> strings_;
    std::vector<CFTypeRef> keys_;
    kestrin::CFOwner<CFArrayRef> array_;
};

// Something no routine stores, to tell an untouched out-parameter from a written one.
inline CFTypeRef Sentinel() { return kCFBooleanTrue; }

}  // namespace pltest
