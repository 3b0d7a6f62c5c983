// The binary property-list reader ("bplist00"): header, objects, offset table, 32-byte trailer.
//
// Hostile input is expected. Invariants:
// - every offset, count and length is checked against the document before it is used, in arithmetic
//   that cannot overflow: an object's bytes lie between the header and the offset table;
// - offset-table entries and object references are 1 to 8 bytes wide, and a reference names one of
//   the document's objects;
// - an object may be referenced many times (shared references are legal) but never be its own
//   ancestor: a reference to an object on the current path is a cycle and refuses the document;
// - no recursion: open containers wait on an explicit stack, at most kNestingLimit deep; a shared
//   container counts with the levels it holds wherever it is used again, so no value that comes out
//   nests deeper than kNestingLimit either (those who release or walk it may recurse);
// - every object is made once and then shared, except containers under the mutable options (each
//   reference gets a container of its own). Whatever the options, the tree that the shared references
//   stand for is bounded (kExpansionFactor): a few hundred bytes of containers that each reference the
//   next twice would otherwise stand for 2^60 objects, which every writer and walk would expand;
// - strings are checked: ASCII strings hold bytes below 0x80 only, UTF-16 strings pair their
//   surrogates; dictionary keys are strings; of duplicate keys the last one wins;
// - on any failure everything made so far is released and the caller gets null and one line of reason.
#include <CoreFoundation/CoreFoundation.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "binary_plist.h"
#include "data_internal.h"
#include "number_internal.h"
#include "raw_buffer.h"
#include "string_internal.h"
#include "xml_text.h"
#include "xml_tree.h"

namespace cf::binary {
namespace {

using cf::xml::TreeBuilder;

// The weight of a value is 1 for every object in its tree, counted once per reference, plus the bytes
// of every string, data and number there: about what writing it out or walking it costs. A document
// whose top object weighs more than kExpansionFactor times the document's size plus kExpansionSlack is
// refused. Without shared containers the weight stays within a few times the size (a shared string
// counts at each use).
constexpr UInt64 kExpansionFactor = 16;
constexpr UInt64 kExpansionSlack = 64 * 1024;

// Object kinds: the high nibble of an object's marker byte.
enum Kind : unsigned char {
    kSimple = 0x0,  // 0x08 false, 0x09 true (null and fill are no property-list values)
    kInteger = 0x1,
    kReal = 0x2,
    kDate = 0x3,
    kData = 0x4,
    kASCIIString = 0x5,
    kUTF16String = 0x6,
    kArray = 0xA,
    kDictionary = 0xD,
};

UInt64 ReadBigEndian(const unsigned char *p, size_t n) noexcept {
    UInt64 value = 0;
    for (size_t i = 0; i < n; ++i) value = value << 8 | p[i];
    return value;
}

struct ObjectHeader {
    unsigned char kind;
    unsigned char info;  // the low nibble
    UInt64 count;        // bytes of data, units of a string, entries of a container
    size_t payload;      // where the object's contents start
};

class BinaryReader {
  public:
    BinaryReader(const unsigned char *bytes, size_t length, CFOptionFlags mutabilityOption,
                 Failure *failure) noexcept
        : bytes_(bytes),
          length_(length),
          mutableContainers_(mutabilityOption != kCFPropertyListImmutable),
          mutableLeaves_(mutabilityOption == kCFPropertyListMutableContainersAndLeaves),
          failure_(failure) {}
    BinaryReader(const BinaryReader &) = delete;
    BinaryReader &operator=(const BinaryReader &) = delete;
    ~BinaryReader() {
        for (size_t i = 0; i < made_.size(); ++i) {
            if (made_[i] != nullptr) CFRelease(made_[i]);
        }
    }

    CFPropertyListRef read() noexcept;

  private:
    struct Frame {
        UInt64 object;
        size_t refs;  // where the container's value references start
        UInt64 count;
        UInt64 next;
        UInt64 weight;  // of the container and its entries so far
        size_t levels;  // the most levels of containers that an entry so far holds, itself included
    };

    __attribute__((format(printf, 3, 4))) bool fail(CFIndex code, const char *format, ...) noexcept {
        if (failure_->code != 0) return false;
        failure_->code = code;
        va_list arguments;
        va_start(arguments, format);
        (void)std::vsnprintf(failure_->reason, sizeof failure_->reason, format, arguments);
        va_end(arguments);
        return false;
    }
    bool corrupt(const char *reason) noexcept { return fail(kCFPropertyListReadCorruptError, "%s", reason); }
    bool outOfMemory() noexcept { return corrupt("out of memory"); }

    bool readTrailer() noexcept;
    bool locate(UInt64 object, ObjectHeader *header) noexcept;
    bool referenceAt(size_t at, UInt64 *object) noexcept;
    bool visit(UInt64 object) noexcept;
    bool addKey(UInt64 object, UInt64 *weight) noexcept;
    bool openContainer(UInt64 object, const ObjectHeader &header) noexcept;
    bool closeContainer() noexcept;
    CFTypeRef makeLeaf(UInt64 object, const ObjectHeader &header, bool key) noexcept;
    CFTypeRef makeInteger(UInt64 object, const ObjectHeader &header) noexcept;
    CFStringRef makeString(UInt64 object, const ObjectHeader &header, bool mutableString) noexcept;
    // Adds the weight of a value just added to the innermost open container; false past the limit.
    bool addWeight(UInt64 weight) noexcept {
        UInt64 *total = frames_.empty() ? &rootWeight_ : &frames_.back().weight;
        *total = weight > limit_ - *total ? limit_ + 1 : *total + weight;
        return *total <= limit_ || corrupt("too large once its shared objects are expanded");
    }
    // Notes that the innermost open container holds a value of that many levels.
    void addLevels(size_t levels) noexcept {
        if (!frames_.empty() && frames_.back().levels < levels) frames_.back().levels = levels;
    }
    static UInt64 LeafWeight(const ObjectHeader &header) noexcept {
        return 1 + header.count * (header.kind == kUTF16String ? 2 : 1);
    }
    bool shareable(CFTypeID type) const noexcept {
        if (type == kTypeArray || type == kTypeDictionary) return !mutableContainers_;
        return !mutableLeaves_ || (type != kTypeString && type != kTypeData);
    }

    const unsigned char *bytes_;
    size_t length_;
    const bool mutableContainers_;
    const bool mutableLeaves_;
    Failure *failure_;

    size_t offsetSize_ = 0;
    size_t referenceSize_ = 0;
    UInt64 objectCount_ = 0;
    UInt64 topObject_ = 0;
    size_t offsetTable_ = 0;  // also the end of the object area
    UInt64 limit_ = 0;        // the heaviest top object allowed
    UInt64 rootWeight_ = 0;

    RawVector<CFTypeRef> made_;         // per object: the shared result, once made
    RawVector<UInt64> weights_;         // per object: its weight, once made
    RawVector<unsigned short> levels_;  // per object: the levels of containers it holds, once made
    RawVector<unsigned char> onPath_;   // per object: an open container on the current path
    RawVector<Frame> frames_;
    RawVector<UniChar> units_;  // a UTF-16 string in host order
    TreeBuilder builder_;
};

bool BinaryReader::readTrailer() noexcept {
    if (length_ < kHeaderSize + kTrailerSize + 1) return corrupt("too short for a binary property list");
    if (std::memcmp(bytes_, kMagic, kHeaderSize) != 0) {
        return fail(kCFPropertyListReadUnknownVersionError, "unsupported binary property list version");
    }
    const unsigned char *trailer = bytes_ + length_ - kTrailerSize;
    offsetSize_ = trailer[6];
    referenceSize_ = trailer[7];
    objectCount_ = ReadBigEndian(trailer + 8, 8);
    topObject_ = ReadBigEndian(trailer + 16, 8);
    UInt64 tableOffset = ReadBigEndian(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8) {
        return fail(kCFPropertyListReadCorruptError, "offset-table entries of %zu bytes (1 to 8 allowed)",
                    offsetSize_);
    }
    if (referenceSize_ < 1 || referenceSize_ > 8) {
        return fail(kCFPropertyListReadCorruptError, "object references of %zu bytes (1 to 8 allowed)",
                    referenceSize_);
    }
    if (objectCount_ == 0) return corrupt("no objects");
    if (topObject_ >= objectCount_) return corrupt("top object beyond the object count");
    size_t tableEnd = length_ - kTrailerSize;
    if (tableOffset <= kHeaderSize || tableOffset > tableEnd)
        return corrupt("offset table outside the document");
    offsetTable_ = static_cast<size_t>(tableOffset);
    if (objectCount_ > (tableEnd - offsetTable_) / offsetSize_) {
        return fail(kCFPropertyListReadCorruptError, "object count %llu beyond the size of the offset table",
                    static_cast<unsigned long long>(objectCount_));
    }
    auto count = static_cast<size_t>(objectCount_);
    if (!made_.reserve(count) || !weights_.reserve(count) || !levels_.reserve(count) ||
        !onPath_.reserve(count))
        return outOfMemory();
    std::memset(made_.data(), 0, count * sizeof(CFTypeRef));
    std::memset(levels_.data(), 0, count * sizeof(unsigned short));
    std::memset(onPath_.data(), 0, count);
    made_.setSize(count);
    weights_.setSize(count);
    levels_.setSize(count);
    onPath_.setSize(count);
    limit_ = static_cast<UInt64>(length_) * kExpansionFactor + kExpansionSlack;
    return true;
}

// The marker, count and contents of an object, all inside the object area.
bool BinaryReader::locate(UInt64 object, ObjectHeader *header) noexcept {
    size_t offset = static_cast<size_t>(
        ReadBigEndian(bytes_ + offsetTable_ + static_cast<size_t>(object) * offsetSize_, offsetSize_));
    const size_t end = offsetTable_;
    unsigned long long number = object;
    if (offset < kHeaderSize || offset >= end) {
        return fail(kCFPropertyListReadCorruptError, "object %llu: offset outside the object area", number);
    }
    unsigned char marker = bytes_[offset];
    header->kind = marker >> 4;
    header->info = marker & 0xF;
    header->count = 0;
    header->payload = offset + 1;
    size_t left = end - header->payload;
    size_t unit = 1;
    switch (header->kind) {
        case kSimple:
            if (marker == 0x08 || marker == 0x09) return true;
            break;
        case kInteger:
            if (header->info > 4) break;
            header->count = 1u << header->info;
            break;
        case kReal:
            if (header->info != 2 && header->info != 3) break;
            header->count = 1u << header->info;
            break;
        case kDate:
            if (header->info != 3) break;
            header->count = 8;
            break;
        case kData:
        case kASCIIString:
        case kUTF16String:
        case kArray:
        case kDictionary: {
            header->count = header->info;
            if (header->info == 0xF) {
                // The count follows as an integer object of 1, 2, 4 or 8 bytes.
                unsigned char countMarker = left > 0 ? bytes_[header->payload] : 0;
                if (countMarker < 0x10 || countMarker > 0x13) {
                    return fail(kCFPropertyListReadCorruptError, "object %llu: malformed count", number);
                }
                size_t size = size_t{1} << (countMarker & 0xF);
                if (size + 1 > left) {
                    return fail(kCFPropertyListReadCorruptError, "object %llu: count beyond the object area",
                                number);
                }
                header->count = ReadBigEndian(bytes_ + header->payload + 1, size);
                header->payload += size + 1;
                left -= size + 1;
            }
            if (header->kind == kUTF16String) unit = 2;
            if (header->kind == kArray) unit = referenceSize_;
            if (header->kind == kDictionary) unit = 2 * referenceSize_;
            if (header->count > left / unit) {
                return fail(kCFPropertyListReadCorruptError, "object %llu: count %llu beyond the object area",
                            number, static_cast<unsigned long long>(header->count));
            }
            return true;
        }
        default:
            break;
    }
    if (header->kind == kSimple || header->count == 0) {
        return fail(kCFPropertyListReadCorruptError, "object %llu: unsupported object type 0x%02x", number,
                    marker);
    }
    if (header->count > left) {
        return fail(kCFPropertyListReadCorruptError, "object %llu: runs past the object area", number);
    }
    return true;
}

bool BinaryReader::referenceAt(size_t at, UInt64 *object) noexcept {
    *object = ReadBigEndian(bytes_ + at, referenceSize_);
    if (*object < objectCount_) return true;
    return fail(kCFPropertyListReadCorruptError, "reference to object %llu of %llu",
                static_cast<unsigned long long>(*object), static_cast<unsigned long long>(objectCount_));
}

CFTypeRef BinaryReader::makeInteger(UInt64 object, const ObjectHeader &header) noexcept {
    const unsigned char *p = bytes_ + header.payload;
    if (header.info < 3) return CreateNumberSInt64(static_cast<int64_t>(ReadBigEndian(p, header.count)));
    if (header.info == 3) return CreateNumberSInt64(static_cast<int64_t>(ReadBigEndian(p, 8)));
    // Sixteen bytes, two's complement: kept when the value fits -2^63 .. 2^64-1.
    UInt64 high = ReadBigEndian(p, 8), low = ReadBigEndian(p + 8, 8);
    if (high == 0)
        return low > INT64_MAX ? CreateNumberUInt64(low) : CreateNumberSInt64(static_cast<int64_t>(low));
    if (high == ~UInt64{0} && low > INT64_MAX) return CreateNumberSInt64(static_cast<int64_t>(low));
    (void)fail(kCFPropertyListReadCorruptError, "object %llu: integer beyond 64 bits",
               static_cast<unsigned long long>(object));
    return nullptr;
}

CFStringRef BinaryReader::makeString(UInt64 object, const ObjectHeader &header, bool mutableString) noexcept {
    const unsigned char *p = bytes_ + header.payload;
    auto n = static_cast<size_t>(header.count);
    if (header.kind == kASCIIString) {
        if (AsciiPrefixLength(p, n) != n) {
            (void)fail(kCFPropertyListReadCorruptError, "object %llu: non-ASCII byte in an ASCII string",
                       static_cast<unsigned long long>(object));
            return nullptr;
        }
        return CreateStringFromLatin1(p, n, mutableString);
    }
    if (n == 0) return CreateStringFromLatin1(p, 0, mutableString);
    if (!units_.reserve(n)) return nullptr;
    UniChar *units = units_.data();
    for (size_t i = 0; i < n; ++i) units[i] = static_cast<UniChar>(p[2 * i] << 8 | p[2 * i + 1]);
    for (size_t i = 0; i < n; ++i) {
        if (units[i] < 0xD800 || units[i] >= 0xE000) continue;
        if (units[i] < 0xDC00 && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            ++i;
            continue;
        }
        (void)fail(kCFPropertyListReadCorruptError, "object %llu: unpaired surrogate in a UTF-16 string",
                   static_cast<unsigned long long>(object));
        return nullptr;
    }
    return CreateStringFromUnits(units, n, mutableString);
}

// A new leaf; null when it is malformed (the reason set) or memory runs out.
CFTypeRef BinaryReader::makeLeaf(UInt64 object, const ObjectHeader &header, bool key) noexcept {
    const unsigned char *p = bytes_ + header.payload;
    switch (header.kind) {
        case kSimple:
            return CFRetain(header.info == 9 ? kCFBooleanTrue : kCFBooleanFalse);
        case kInteger:
            return makeInteger(object, header);
        case kReal: {
            if (header.info == 2) {
                auto bits = static_cast<UInt32>(ReadBigEndian(p, 4));
                float f;
                std::memcpy(&f, &bits, sizeof f);
                return CreateNumberFloat64(f);
            }
            UInt64 bits = ReadBigEndian(p, 8);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return CreateNumberFloat64(d);
        }
        case kDate: {
            UInt64 bits = ReadBigEndian(p, 8);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return CFDateCreate(kCFAllocatorDefault, d);
        }
        case kData: {
            auto n = static_cast<size_t>(header.count);
            unsigned char *copy = nullptr;
            if (n != 0) {
                copy = static_cast<unsigned char *>(std::malloc(n));
                if (copy == nullptr) return nullptr;
                std::memcpy(copy, p, n);
            }
            return CreateDataTakingBuffer(copy, n, mutableLeaves_);
        }
        case kASCIIString:
        case kUTF16String:
            return makeString(object, header, mutableLeaves_ && !key);
        default:
            return nullptr;
    }
}

// Adds the key of a dictionary entry: a string, immutable whatever the options. *weight receives its
// weight.
bool BinaryReader::addKey(UInt64 object, UInt64 *weight) noexcept {
    auto index = static_cast<size_t>(object);
    CFTypeRef made = made_[index];
    if (made != nullptr && TypeOf(made) == kTypeString && !IsMutable(made)) {
        *weight = weights_[index];
        return builder_.addKey(static_cast<CFStringRef>(CFRetain(made))) || outOfMemory();
    }
    ObjectHeader header;
    if (!locate(object, &header)) return false;
    if (header.kind != kASCIIString && header.kind != kUTF16String) {
        return fail(kCFPropertyListReadCorruptError, "object %llu: dictionary key that is not a string",
                    static_cast<unsigned long long>(object));
    }
    CFStringRef key = makeString(object, header, false);
    if (key == nullptr) return failure_->code != 0 ? false : outOfMemory();
    *weight = LeafWeight(header);
    if (shareable(kTypeString)) {
        made_[index] = CFRetain(key);
        weights_[index] = *weight;
    }
    return builder_.addKey(key) || outOfMemory();
}

bool BinaryReader::openContainer(UInt64 object, const ObjectHeader &header) noexcept {
    if (frames_.size() >= cf::xml::kNestingLimit) return corrupt("nesting deeper than 512 levels");
    bool dictionary = header.kind == kDictionary;
    if (!builder_.open(dictionary)) return outOfMemory();
    size_t refs = header.payload;
    UInt64 weight = 1;
    if (dictionary) {
        for (UInt64 i = 0; i < header.count; ++i) {
            UInt64 key = 0, keyWeight = 0;
            if (!referenceAt(refs, &key) || !addKey(key, &keyWeight)) return false;
            weight = keyWeight > limit_ - weight ? limit_ + 1 : weight + keyWeight;
            if (weight > limit_) return corrupt("too large once its shared objects are expanded");
            refs += referenceSize_;
        }
    }
    if (!frames_.push({object, refs, header.count, 0, weight, 0})) return outOfMemory();
    onPath_[static_cast<size_t>(object)] = 1;
    return true;
}

bool BinaryReader::closeContainer() noexcept {
    Frame frame = frames_.back();
    frames_.pop();
    onPath_[static_cast<size_t>(frame.object)] = 0;
    if (builder_.close(mutableContainers_) != TreeBuilder::CloseResult::kOk) return outOfMemory();
    const size_t levels = frame.levels + 1;
    if (!mutableContainers_) {
        made_[static_cast<size_t>(frame.object)] = CFRetain(builder_.lastValue());
        weights_[static_cast<size_t>(frame.object)] = frame.weight;
        levels_[static_cast<size_t>(frame.object)] = static_cast<unsigned short>(levels);
    }
    addLevels(levels);
    return addWeight(frame.weight);
}

// Adds the object as the next value: shared when already made, else made (a container is opened).
bool BinaryReader::visit(UInt64 object) noexcept {
    auto index = static_cast<size_t>(object);
    if (made_[index] != nullptr) {
        // A container made higher up and used again here brings its levels along.
        const size_t levels = levels_[index];
        if (frames_.size() + levels > cf::xml::kNestingLimit)
            return corrupt("nesting deeper than 512 levels");
        addLevels(levels);
        return (builder_.addValue(CFRetain(made_[index])) || outOfMemory()) && addWeight(weights_[index]);
    }
    if (onPath_[index] != 0) {
        return fail(kCFPropertyListReadCorruptError, "object %llu: reference cycle (an object inside itself)",
                    static_cast<unsigned long long>(object));
    }
    ObjectHeader header;
    if (!locate(object, &header)) return false;
    if (header.kind == kArray || header.kind == kDictionary) return openContainer(object, header);
    CFTypeRef leaf = makeLeaf(object, header, false);
    if (leaf == nullptr) return failure_->code != 0 ? false : outOfMemory();
    if (shareable(TypeOf(leaf))) {
        made_[index] = CFRetain(leaf);
        weights_[index] = LeafWeight(header);
    }
    return (builder_.addValue(leaf) || outOfMemory()) && addWeight(LeafWeight(header));
}

CFPropertyListRef BinaryReader::read() noexcept {
    if (!readTrailer() || !visit(topObject_)) return nullptr;
    while (!frames_.empty()) {
        Frame &top = frames_.back();
        if (top.next == top.count) {
            if (!closeContainer()) return nullptr;
            continue;
        }
        UInt64 child;
        if (!referenceAt(top.refs + static_cast<size_t>(top.next) * referenceSize_, &child)) return nullptr;
        ++top.next;
        if (!visit(child)) return nullptr;
    }
    return builder_.take();
}

}  // namespace

CFPropertyListRef Read(const unsigned char *bytes, size_t length, CFOptionFlags mutabilityOption,
                       Failure *failure) noexcept {
    BinaryReader reader(bytes, length, mutabilityOption, failure);
    CFPropertyListRef plist = reader.read();
    if (plist == nullptr && failure->code == 0) {
        failure->code = kCFPropertyListReadCorruptError;
        std::snprintf(failure->reason, sizeof failure->reason, "out of memory");
    }
    return plist;
}

}  // namespace cf::binary
