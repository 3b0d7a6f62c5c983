// Fast paths into arrays and dictionaries for the property-list codec, and the element handling that
// arrays and dictionaries share.
#pragma once

#include "raw_buffer.h"
#include "runtime.h"

namespace cf {

// An array with kCFTypeArrayCallBacks that takes over the n references in values (no retain). On
// failure it releases them. An empty immutable array may be a shared immortal object.
CFArrayRef CreateArrayTakingValues(const CFTypeRef *values, CFIndex n, bool mutableArray) noexcept;

// A dictionary with the kCFType key and value callbacks that takes over the n key and n value
// references. Of equal keys the last pair wins and the others are released. On failure it releases
// every reference. An empty immutable dictionary may be a shared immortal object.
CFDictionaryRef CreateDictionaryTakingPairs(const CFTypeRef *keys, const CFTypeRef *values, CFIndex n,
                                            bool mutableDictionary) noexcept;

// The array's values in order, borrowed; valid until the array changes.
const CFTypeRef *ArrayValues(CFArrayRef array) noexcept;

namespace container {

// How a container treats its elements. The two kCFType kinds skip the indirect calls; Custom uses a
// copy of the caller's callbacks kept inside the container.
enum class CallbackKind : UInt32 { kNone = 0, kCFType = 1, kCopyString = 2, kCustom = 3 };
constexpr UInt32 kKindBits = 2;
constexpr UInt32 kKindMask = (1u << kKindBits) - 1;

// The members of the public callback structs without their version; value callbacks leave hash null.
struct ElementCallbacks {
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
    CFDictionaryHashCallBack hash;
};

// The members of kCFType*CallBacks and kCFCopyStringDictionaryKeyCallBacks.
const void *RetainType(CFAllocatorRef, const void *value) noexcept;
void ReleaseType(CFAllocatorRef, const void *value) noexcept;
CFStringRef DescribeType(const void *value) noexcept;
Boolean EqualType(const void *a, const void *b) noexcept;
CFHashCode HashType(const void *value) noexcept;
const void *CopyStringKey(CFAllocatorRef, const void *value) noexcept;

// The kind of a callback set; hashed is false for arrays and values, whose hash member is ignored.
CallbackKind Classify(const ElementCallbacks &callbacks, bool hashed) noexcept;

// Copies the members of a caller's CFArrayCallBacks or CFDictionary*CallBacks (null: none) and
// returns their kind.
template <class PublicCallbacks>
CallbackKind AdoptCallbacks(const PublicCallbacks *callbacks, ElementCallbacks *copy) noexcept {
    *copy = {};
    if (callbacks == nullptr) return CallbackKind::kNone;
    copy->retain = callbacks->retain;
    copy->release = callbacks->release;
    copy->copyDescription = callbacks->copyDescription;
    copy->equal = callbacks->equal;
    constexpr bool kHashed = requires { callbacks->hash; };
    if constexpr (kHashed) copy->hash = callbacks->hash;
    return Classify(*copy, kHashed);
}

class ElementOps {
  public:
    ElementOps(CallbackKind kind, const ElementCallbacks *custom) noexcept : kind_(kind), custom_(custom) {}

    CallbackKind kind() const noexcept { return kind_; }

    // The reference to store for value. False only when a key copy could not be made.
    bool retain(const void *value, const void **stored) const noexcept {
        switch (kind_) {
            case CallbackKind::kCFType:
                *stored = CFRetain(value);
                return true;
            case CallbackKind::kCopyString:
                *stored = CopyStringKey(nullptr, value);
                return *stored != nullptr || value == nullptr;
            case CallbackKind::kCustom:
                *stored =
                    custom_->retain != nullptr ? custom_->retain(kCFAllocatorSystemDefault, value) : value;
                return true;
            case CallbackKind::kNone:
                break;
        }
        *stored = value;
        return true;
    }
    void release(const void *value) const noexcept {
        if (kind_ == CallbackKind::kCFType || kind_ == CallbackKind::kCopyString) {
            CFRelease(value);
        } else if (kind_ == CallbackKind::kCustom && custom_->release != nullptr) {
            custom_->release(kCFAllocatorSystemDefault, value);
        }
    }
    bool equal(const void *a, const void *b) const noexcept {
        if (a == b) return true;
        if (kind_ == CallbackKind::kCFType || kind_ == CallbackKind::kCopyString) return CFEqual(a, b);
        return kind_ == CallbackKind::kCustom && custom_->equal != nullptr && custom_->equal(a, b);
    }
    CFHashCode hash(const void *value) const noexcept {
        if (kind_ == CallbackKind::kCFType || kind_ == CallbackKind::kCopyString) return CFHash(value);
        if (kind_ == CallbackKind::kCustom && custom_->hash != nullptr) return custom_->hash(value);
        return MixHash(reinterpret_cast<uintptr_t>(value));
    }
    // An owned description, or null when the callbacks give none.
    CFStringRef copyDescription(const void *value) const noexcept {
        if (kind_ == CallbackKind::kCFType || kind_ == CallbackKind::kCopyString)
            return CFCopyDescription(value);
        if (kind_ == CallbackKind::kCustom && custom_->copyDescription != nullptr) {
            return custom_->copyDescription(value);
        }
        return nullptr;
    }

  private:
    CallbackKind kind_;
    const ElementCallbacks *custom_;
};

// Builds the multi-line descriptions of arrays and dictionaries:
//   <CFArray 0x...>{type = immutable, count = 2, values = (
//       0 : <first>
//       1 : <second>
//   )}
class DescriptionWriter {
  public:
    // Starts "<name 0x...>{type = ..., count = n, <opening>" and a new line.
    DescriptionWriter(CFTypeRef object, const char *name, CFIndex count, const char *opening) noexcept;

    // "\t<position> : "
    void beginItem(CFIndex position) noexcept;
    void endItem() noexcept { out_.put('\n'); }
    void append(const char *text) noexcept { out_.put(text); }
    // The element's description through ops, or "<0x...>" when there is none.
    void appendElement(const ElementOps &ops, const void *element) noexcept;
    // Appends closing and makes the string; null when memory ran out on the way.
    CFStringRef finish(const char *closing) noexcept;

  private:
    ByteBuffer out_;
};

}  // namespace container
}  // namespace cf
