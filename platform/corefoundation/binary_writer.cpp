// The binary property-list writer ("bplist00").
//
// One walk over the object tree (no recursion) numbers the objects in pre-order (the top object is
// object 0), encodes every leaf once into a scratch buffer and shares equal leaves: two leaves whose
// encodings are equal byte for byte become one object, so a key used in a thousand dictionaries is
// stored once. Containers are never shared. The sizes of references and offsets follow from the
// counts, the exact size of the document follows from them, and the document is written into one
// block of that size.
//
// Invariants:
// - the document is written whole or not at all: an object that is no property list, a string with an
//   unpaired surrogate, a non-string key or nesting beyond kNestingLimit gives null and a reason;
// - dictionary keys come out in code-point order, so equal objects give equal documents.
#include <CoreFoundation/CoreFoundation.h>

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

using cf::xml::TreeWalker;

// Bytes needed for an unsigned value: 1, 2, 4 or 8.
size_t WidthOf(UInt64 value) noexcept {
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFFFF) return 4;
    return 8;
}

unsigned char *PutBigEndian(unsigned char *at, UInt64 value, size_t n) noexcept {
    for (size_t i = n; i > 0; --i) {
        at[i - 1] = static_cast<unsigned char>(value);
        value >>= 8;
    }
    return at + n;
}

// Bytes of a marker with its count: the count in the low nibble below 15, else 0xF and an integer.
size_t CountedMarkerSize(UInt64 count) noexcept { return count < 15 ? 1 : 2 + WidthOf(count); }

unsigned char *PutCountedMarker(unsigned char *at, unsigned char kind, UInt64 count) noexcept {
    if (count < 15) {
        *at++ = static_cast<unsigned char>(kind << 4 | count);
        return at;
    }
    size_t width = WidthOf(count);
    *at++ = static_cast<unsigned char>(kind << 4 | 0xF);
    *at++ = static_cast<unsigned char>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3));
    return PutBigEndian(at, count, width);
}

// Hash of an encoded leaf (FNV-1a over 8-byte words).
UInt64 HashBytes(const unsigned char *p, size_t n) noexcept {
    UInt64 h = 0xcbf29ce484222325ULL;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        UInt64 word;
        std::memcpy(&word, p + i, sizeof word);
        h = (h ^ word) * 0x100000001b3ULL;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    return MixHash(h);
}

class BinaryWriter {
  public:
    explicit BinaryWriter(Failure *failure) noexcept : failure_(failure) {}
    CFDataRef write(CFPropertyListRef plist) noexcept;

  private:
    struct Object {
        UInt64 start;  // a leaf's encoding in leaves_, or a container's references in references_
        UInt64 count;  // the encoding's length, or the container's entries
        unsigned char kind;
    };
    static constexpr unsigned char kLeaf = 0;

    bool fail(const char *reason) noexcept {
        if (failure_->code == 0) {
            failure_->code = kCFPropertyListWriteStreamError;
            (void)std::snprintf(failure_->reason, sizeof failure_->reason, "%s", reason);
        }
        return false;
    }
    bool outOfMemory() noexcept { return fail("out of memory"); }

    bool encodeLeaf(CFTypeRef value) noexcept;
    bool encodeString(CFStringRef string) noexcept;
    bool encodeNumber(CFNumberRef number) noexcept;
    // Encodes a leaf at the end of leaves_ and adds it as a child of the open container (or as the
    // top object), sharing an equal leaf already written.
    bool addLeaf(CFTypeRef value) noexcept;
    bool addContainer(unsigned char kind, UInt64 count) noexcept;
    bool closeContainer(bool dictionary) noexcept;
    bool findOrInsert(size_t start, UInt64 *index) noexcept;
    bool growTable() noexcept;
    CFDataRef emit() noexcept;

    Failure *failure_;
    RawVector<Object> objects_;
    RawVector<unsigned char> leaves_;
    RawVector<UInt64> references_;
    RawVector<UInt64> pending_;  // children of the open containers, in order
    RawVector<size_t> open_;     // per open container: where its children start in pending_
    RawVector<UInt64> table_;    // leaf object + 1 by hash, 0 for an empty slot
    size_t tableUsed_ = 0;
    RawVector<UniChar> units_;
};

bool BinaryWriter::encodeString(CFStringRef string) noexcept {
    StringStorage s = StorageOf(string);
    auto n = static_cast<size_t>(s.length);
    if (s.ascii) {
        if (!leaves_.reserve(leaves_.size() + CountedMarkerSize(n) + n)) return outOfMemory();
        unsigned char *at = PutCountedMarker(leaves_.data() + leaves_.size(), 0x5, n);
        if (s.latin1 != nullptr) {
            std::memcpy(at, s.latin1, n);
        } else {
            for (size_t i = 0; i < n; ++i) at[i] = static_cast<unsigned char>(s.utf16[i]);
        }
        leaves_.setSize(static_cast<size_t>(at + n - leaves_.data()));
        return true;
    }
    if (n > SIZE_MAX / 4 || !leaves_.reserve(leaves_.size() + CountedMarkerSize(n) + 2 * n))
        return outOfMemory();
    unsigned char *at = PutCountedMarker(leaves_.data() + leaves_.size(), 0x6, n);
    for (size_t i = 0; i < n; ++i) {
        unsigned u = UnitAt(s, static_cast<CFIndex>(i));
        if (u >= 0xD800 && u < 0xE000) {
            if (u >= 0xDC00 || i + 1 == n || s.utf16[i + 1] < 0xDC00 || s.utf16[i + 1] >= 0xE000) {
                return fail("a string with an unpaired surrogate cannot be written");
            }
            *at++ = static_cast<unsigned char>(u >> 8);
            *at++ = static_cast<unsigned char>(u);
            u = s.utf16[++i];
        }
        *at++ = static_cast<unsigned char>(u >> 8);
        *at++ = static_cast<unsigned char>(u);
    }
    leaves_.setSize(static_cast<size_t>(at - leaves_.data()));
    return true;
}

bool BinaryWriter::encodeNumber(CFNumberRef number) noexcept {
    NumberValue v = ValueOf(number);
    unsigned char bytes[17];
    size_t n;
    if (v.kind == NumberKind::kFloat) {
        UInt64 bits;
        std::memcpy(&bits, &v.d, sizeof bits);
        bytes[0] = 0x23;
        n = PutBigEndian(bytes + 1, bits, 8) - bytes;
    } else if (v.kind == NumberKind::kUnsigned) {
        // Above INT64_MAX: sixteen bytes, as a non-negative 128-bit integer.
        bytes[0] = 0x14;
        std::memset(bytes + 1, 0, 8);
        n = PutBigEndian(bytes + 9, v.u, 8) - bytes;
    } else {
        // Negative values take eight bytes; others the fewest of 1, 2, 4 and 8.
        size_t width = v.i < 0 ? 8 : WidthOf(static_cast<UInt64>(v.i));
        bytes[0] = static_cast<unsigned char>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3));
        n = PutBigEndian(bytes + 1, static_cast<UInt64>(v.i), width) - bytes;
    }
    return leaves_.append(bytes, n) || outOfMemory();
}

bool BinaryWriter::encodeLeaf(CFTypeRef value) noexcept {
    switch (value != nullptr ? TypeOf(value) : kTypeNone) {
        case kTypeString:
            return encodeString(static_cast<CFStringRef>(value));
        case kTypeNumber:
            return encodeNumber(static_cast<CFNumberRef>(value));
        case kTypeBoolean: {
            unsigned char marker = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? 0x09 : 0x08;
            return leaves_.push(marker) || outOfMemory();
        }
        case kTypeDate: {
            double time = CFDateGetAbsoluteTime(static_cast<CFDateRef>(value));
            UInt64 bits;
            std::memcpy(&bits, &time, sizeof bits);
            unsigned char bytes[9] = {0x33};
            (void)PutBigEndian(bytes + 1, bits, 8);
            return leaves_.append(bytes, sizeof bytes) || outOfMemory();
        }
        case kTypeData: {
            auto data = static_cast<CFDataRef>(value);
            auto n = static_cast<size_t>(CFDataGetLength(data));
            if (!leaves_.reserve(leaves_.size() + CountedMarkerSize(n) + n)) return outOfMemory();
            unsigned char *at = PutCountedMarker(leaves_.data() + leaves_.size(), 0x4, n);
            if (n != 0) std::memcpy(at, CFDataGetBytePtr(data), n);
            leaves_.setSize(static_cast<size_t>(at + n - leaves_.data()));
            return true;
        }
        default:
            return fail("an object that is no property list cannot be written");
    }
}

bool BinaryWriter::growTable() noexcept {
    size_t size = table_.size() == 0 ? 1024 : table_.size() * 2;
    RawVector<UInt64> grown;
    if (!grown.reserve(size)) return false;
    std::memset(grown.data(), 0, size * sizeof(UInt64));
    grown.setSize(size);
    for (size_t i = 0; i < table_.size(); ++i) {
        if (table_[i] == 0) continue;
        const Object &o = objects_[static_cast<size_t>(table_[i] - 1)];
        size_t slot = HashBytes(leaves_.data() + o.start, static_cast<size_t>(o.count)) & (size - 1);
        while (grown[slot] != 0) slot = (slot + 1) & (size - 1);
        grown[slot] = table_[i];
    }
    table_.clear();
    if (!table_.reserve(size)) return false;
    std::memcpy(table_.data(), grown.data(), size * sizeof(UInt64));
    table_.setSize(size);
    return true;
}

// The object of an equal leaf already written (dropping the new encoding at start), or a new object.
bool BinaryWriter::findOrInsert(size_t start, UInt64 *index) noexcept {
    if ((tableUsed_ + 1) * 2 > table_.size() && !growTable()) return outOfMemory();
    size_t n = leaves_.size() - start;
    const unsigned char *encoding = leaves_.data() + start;
    size_t mask = table_.size() - 1;
    size_t slot = HashBytes(encoding, n) & mask;
    for (; table_[slot] != 0; slot = (slot + 1) & mask) {
        const Object &o = objects_[static_cast<size_t>(table_[slot] - 1)];
        if (o.count == n && std::memcmp(leaves_.data() + o.start, encoding, n) == 0) {
            leaves_.setSize(start);
            *index = table_[slot] - 1;
            return true;
        }
    }
    *index = objects_.size();
    if (!objects_.push({start, n, kLeaf})) return outOfMemory();
    table_[slot] = *index + 1;
    ++tableUsed_;
    return true;
}

bool BinaryWriter::addLeaf(CFTypeRef value) noexcept {
    size_t start = leaves_.size();
    UInt64 index;
    if (!encodeLeaf(value) || !findOrInsert(start, &index)) return false;
    return pending_.push(index) || outOfMemory();
}

bool BinaryWriter::addContainer(unsigned char kind, UInt64 count) noexcept {
    UInt64 index = objects_.size();
    if (!objects_.push({references_.size(), count, kind}) || !pending_.push(index)) return outOfMemory();
    return true;
}

// Moves the children of the innermost open container into its references: a dictionary's pending
// key, value, key, value... become all keys, then all values.
bool BinaryWriter::closeContainer(bool dictionary) noexcept {
    size_t base = open_.back();
    open_.pop();
    const UInt64 *children = pending_.data() + base;
    size_t n = pending_.size() - base;
    Object &container = objects_[static_cast<size_t>(children[-1])];
    container.start = references_.size();
    // Grown geometrically (push and append), never to the exact size: exact growth container by
    // container copies the references again at every close.
    bool stored = true;
    if (dictionary) {
        for (size_t i = 0; i < n; i += 2) stored = stored && references_.push(children[i]);
        for (size_t i = 1; i < n; i += 2) stored = stored && references_.push(children[i]);
        container.count = n / 2;
    } else {
        stored = references_.append(children, n);
        container.count = n;
    }
    if (!stored) return outOfMemory();
    pending_.setSize(base);
    return true;
}

CFDataRef BinaryWriter::emit() noexcept {
    size_t count = objects_.size();
    size_t referenceSize = WidthOf(count - 1);
    // The size of every object, then of the document.
    size_t objectsSize = 0;
    for (size_t i = 0; i < count; ++i) {
        const Object &o = objects_[i];
        size_t size = o.kind == kLeaf
                          ? static_cast<size_t>(o.count)
                          : CountedMarkerSize(o.count) +
                                static_cast<size_t>(o.count) * referenceSize * (o.kind == 0xD ? 2 : 1);
        objectsSize += size;
    }
    size_t tableOffset = kHeaderSize + objectsSize;
    size_t offsetSize = WidthOf(tableOffset);
    size_t total = tableOffset + count * offsetSize + kTrailerSize;
    auto *document = static_cast<unsigned char *>(std::malloc(total));
    if (document == nullptr) {
        (void)outOfMemory();
        return nullptr;
    }
    std::memcpy(document, kMagic, kHeaderSize);
    unsigned char *at = document + kHeaderSize;
    unsigned char *table = document + tableOffset;
    for (size_t i = 0; i < count; ++i) {
        const Object &o = objects_[i];
        table = PutBigEndian(table, static_cast<UInt64>(at - document), offsetSize);
        if (o.kind == kLeaf) {
            std::memcpy(at, leaves_.data() + o.start, static_cast<size_t>(o.count));
            at += o.count;
            continue;
        }
        at = PutCountedMarker(at, o.kind, o.count);
        size_t refs = static_cast<size_t>(o.count) * (o.kind == 0xD ? 2 : 1);
        const UInt64 *children = references_.data() + o.start;
        if (referenceSize == 1) {
            for (size_t r = 0; r < refs; ++r) *at++ = static_cast<unsigned char>(children[r]);
        } else {
            for (size_t r = 0; r < refs; ++r) at = PutBigEndian(at, children[r], referenceSize);
        }
    }
    unsigned char *trailer = table;
    std::memset(trailer, 0, 6);
    trailer[6] = static_cast<unsigned char>(offsetSize);
    trailer[7] = static_cast<unsigned char>(referenceSize);
    (void)PutBigEndian(trailer + 8, count, 8);
    (void)PutBigEndian(trailer + 16, 0, 8);
    (void)PutBigEndian(trailer + 24, tableOffset, 8);
    CFDataRef data = CreateDataTakingBuffer(document, total, false);
    if (data == nullptr) (void)outOfMemory();
    return data;
}

CFDataRef BinaryWriter::write(CFPropertyListRef plist) noexcept {
    TreeWalker walk(plist, true);
    for (;;) {
        TreeWalker::Node node = walk.next();
        if (node.key != nullptr && !addLeaf(node.key)) return nullptr;
        bool ok = true;
        switch (node.step) {
            case TreeWalker::Step::kLeaf:
                ok = addLeaf(node.value);
                break;
            case TreeWalker::Step::kEmpty:
                ok = addContainer(node.dictionary ? 0xD : 0xA, 0);
                break;
            case TreeWalker::Step::kOpen:
                ok = addContainer(node.dictionary ? 0xD : 0xA, 0) &&
                     (open_.push(pending_.size()) || outOfMemory());
                break;
            case TreeWalker::Step::kClose:
                ok = closeContainer(node.dictionary);
                break;
            case TreeWalker::Step::kRefused:
                (void)fail(
                    "a dictionary key that is not a string, or nesting deeper than 512 levels, cannot be "
                    "written");
                return nullptr;
            case TreeWalker::Step::kDone:
                return emit();
        }
        if (!ok) return nullptr;
    }
}

}  // namespace

CFDataRef Write(CFPropertyListRef plist, Failure *failure) noexcept {
    BinaryWriter writer(failure);
    CFDataRef data = writer.write(plist);
    if (data == nullptr && failure->code == 0) {
        failure->code = kCFPropertyListWriteStreamError;
        std::snprintf(failure->reason, sizeof failure->reason, "out of memory");
    }
    return data;
}

}  // namespace cf::binary
