// Data: byte buffers. Immutable data keeps its bytes right behind the object (one allocation), or
// points at bytes it took over or borrows; mutable data owns a malloc'd buffer that grows by realloc.
//
// Invariants:
// - bytes is null only while the length is 0;
// - a mutable data's buffer holds `capacity` bytes and never more than its limit, when it has one;
// - a growth that fails leaves length, capacity and bytes as they were;
// - bytes freed through an allocator are freed before that allocator is released.
#include "data_internal.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct __CFData {
    CFRuntimeBase base;
    CFIndex length;
    UInt8 *bytes;
};

namespace {

// Who frees the bytes: nobody (inline, or borrowed from the caller), free(), or an allocator.
enum class Storage : UInt32 { kInline = 0, kHeap = 1, kBorrowed = 2, kAllocator = 3 };
constexpr UInt32 kStorageShift = 16;
constexpr UInt32 kStorageMask = 0x3u << kStorageShift;

constexpr UInt32 StorageInfo(Storage storage) noexcept {
    return static_cast<UInt32>(storage) << kStorageShift;
}

// Mutable data: always Heap storage.
struct GrowableData {
    __CFData data;
    CFIndex capacity;
    CFIndex limit;  // 0: none
};

// Bytes handed over with a deallocator of the caller's making.
struct AllocatorData {
    __CFData data;
    CFAllocatorRef deallocator;
};

constexpr CFIndex kMinimumCapacity = 16;
// Bytes that take part in the hash: enough to tell keys apart, bounded for large data.
constexpr CFIndex kHashedPrefix = 80;
// Descriptions show this many bytes whole; longer data shows its first and last half of it.
constexpr CFIndex kDescribedBytes = 32;

// What an empty data's byte pointer points at, so that callers never get null for valid data.
constinit UInt8 emptyBytes[1] = {0};

Storage StorageOf(CFDataRef data) noexcept {
    return static_cast<Storage>((cf::InfoOf(data) & kStorageMask) >> kStorageShift);
}

UInt8 *BytesOf(CFDataRef data) noexcept { return data->bytes != nullptr ? data->bytes : emptyBytes; }

bool IsData(CFTypeRef cf) noexcept { return cf::IsType(cf, cf::kTypeData); }
bool IsMutableData(CFTypeRef cf) noexcept { return IsData(cf) && cf::IsMutable(cf); }

GrowableData *GrowableOf(CFMutableDataRef data) noexcept { return reinterpret_cast<GrowableData *>(data); }

bool ValidBytes(const UInt8 *bytes, CFIndex length) noexcept {
    return length >= 0 && (bytes != nullptr || length == 0);
}

__CFData *WrapBytes(UInt8 *bytes, CFIndex length, Storage storage) noexcept {
    auto *data = cf::NewObject<__CFData>(cf::kTypeData, StorageInfo(storage));
    if (data == nullptr) return nullptr;
    data->length = length;
    data->bytes = bytes;
    return data;
}

GrowableData *NewGrowable(CFIndex limit) noexcept {
    auto *data = cf::NewObject<GrowableData>(cf::kTypeData, cf::kInfoMutable | StorageInfo(Storage::kHeap));
    if (data != nullptr) data->limit = limit;
    return data;
}

// Room for `needed` bytes. Grows by half again (so appends cost amortised constant time), but never
// past the limit, and falls back to the exact size when the larger block is refused.
bool Reserve(GrowableData *growable, CFIndex needed) noexcept {
    if (needed <= growable->capacity) return true;
    if (growable->limit != 0 && needed > growable->limit) return false;
    CFIndex grown =
        growable->capacity <= LONG_MAX / 3 * 2 ? growable->capacity + growable->capacity / 2 : needed;
    if (grown < kMinimumCapacity) grown = kMinimumCapacity;
    if (grown < needed) grown = needed;
    if (growable->limit != 0 && grown > growable->limit) grown = growable->limit;
    void *bytes = std::realloc(growable->data.bytes, static_cast<size_t>(grown));
    if (bytes == nullptr && grown > needed) {
        grown = needed;
        bytes = std::realloc(growable->data.bytes, static_cast<size_t>(grown));
    }
    if (bytes == nullptr) return false;
    growable->data.bytes = static_cast<UInt8 *>(bytes);
    growable->capacity = grown;
    return true;
}

bool AppendBytes(GrowableData *growable, const UInt8 *bytes, CFIndex length) noexcept {
    __CFData &data = growable->data;
    if (length == 0) return true;
    if (length > LONG_MAX - data.length) return false;
    // The bytes may be this data's own; find them again after the buffer moves.
    auto start = reinterpret_cast<uintptr_t>(data.bytes);
    auto source = reinterpret_cast<uintptr_t>(bytes);
    bool ownBytes =
        data.bytes != nullptr && source >= start && source < start + static_cast<uintptr_t>(data.length);
    if (!Reserve(growable, data.length + length)) return false;
    const UInt8 *from = ownBytes ? data.bytes + (source - start) : bytes;
    std::memmove(data.bytes + data.length, from, static_cast<size_t>(length));
    data.length += length;
    return true;
}

void FinalizeData(CFTypeRef cf) noexcept {
    auto data = static_cast<CFDataRef>(cf);
    switch (StorageOf(data)) {
        case Storage::kInline:
        case Storage::kBorrowed:
            break;
        case Storage::kHeap:
            std::free(data->bytes);
            break;
        case Storage::kAllocator: {
            auto *owned = reinterpret_cast<const AllocatorData *>(data);
            CFAllocatorDeallocate(owned->deallocator, data->bytes);
            CFRelease(owned->deallocator);
            break;
        }
    }
}

bool EqualData(CFTypeRef a, CFTypeRef b) noexcept {
    auto first = static_cast<CFDataRef>(a);
    auto second = static_cast<CFDataRef>(b);
    return first->length == second->length &&
           std::memcmp(BytesOf(first), BytesOf(second), static_cast<size_t>(first->length)) == 0;
}

CFHashCode HashData(CFTypeRef cf) noexcept {
    auto data = static_cast<CFDataRef>(cf);
    const UInt8 *bytes = BytesOf(data);
    size_t hashed = static_cast<size_t>(data->length < kHashedPrefix ? data->length : kHashedPrefix);
    CFHashCode hash = cf::MixHash(static_cast<UInt64>(data->length));
    for (size_t offset = 0; offset < hashed; offset += sizeof(UInt64)) {
        UInt64 word = 0;
        size_t take = hashed - offset < sizeof word ? hashed - offset : sizeof word;
        std::memcpy(&word, bytes + offset, take);
        hash = cf::MixHash(hash ^ word);
    }
    return hash;
}

char *PutHex(char *out, const UInt8 *bytes, CFIndex count) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (CFIndex i = 0; i < count; ++i) {
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0xF];
    }
    return out;
}

// "<CFData 0x... [0x...]>{length = 3, bytes = 0x010203}", with the allocator in brackets.
CFStringRef CopyDataDescription(CFTypeRef cf) noexcept {
    auto data = static_cast<CFDataRef>(cf);
    const UInt8 *bytes = BytesOf(data);
    char hex[2 * kDescribedBytes + 8];
    char *end = hex;
    if (data->length <= kDescribedBytes) {
        end = PutHex(end, bytes, data->length);
    } else {
        end = PutHex(end, bytes, kDescribedBytes / 2);
        std::memcpy(end, " ... ", 5);
        end = PutHex(end + 5, bytes + data->length - kDescribedBytes / 2, kDescribedBytes / 2);
    }
    *end = '\0';
    char text[sizeof hex + 96];
    (void)std::snprintf(text, sizeof text, "<CFData %p [%p]>{length = %ld, bytes = 0x%s}", cf,
                        static_cast<const void *>(kCFAllocatorSystemDefault), data->length, hex);
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingASCII);
}

bool FreesWithFree(CFAllocatorRef allocator) noexcept {
    return allocator == kCFAllocatorDefault || allocator == kCFAllocatorSystemDefault ||
           allocator == kCFAllocatorMalloc;
}

}  // namespace

const cf::RuntimeClass cf::kDataClass = {"CFData", FinalizeData, EqualData, HashData, CopyDataDescription};

CFDataRef cf::CreateDataTakingBuffer(unsigned char *bytes, size_t length, bool mutableData) noexcept {
    if (length > static_cast<size_t>(LONG_MAX) || (bytes == nullptr && length != 0)) {
        std::free(bytes);
        return nullptr;
    }
    auto count = static_cast<CFIndex>(length);
    __CFData *data;
    if (mutableData) {
        GrowableData *growable = NewGrowable(0);
        if (growable != nullptr) growable->capacity = count;
        data = growable != nullptr ? &growable->data : nullptr;
    } else {
        data = WrapBytes(bytes, count, Storage::kHeap);
    }
    if (data == nullptr) {
        std::free(bytes);
        return nullptr;
    }
    data->length = count;
    data->bytes = bytes;
    return data;
}

CFTypeID CFDataGetTypeID(void) noexcept { return cf::kTypeData; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8 *bytes, CFIndex length) noexcept {
    if (!ValidBytes(bytes, length) || static_cast<size_t>(length) > SIZE_MAX - sizeof(__CFData))
        return nullptr;
    auto *data = static_cast<__CFData *>(cf::AllocateObject(sizeof(__CFData) + static_cast<size_t>(length),
                                                            cf::kTypeData, StorageInfo(Storage::kInline)));
    if (data == nullptr) return nullptr;
    data->length = length;
    data->bytes = reinterpret_cast<UInt8 *>(data + 1);
    if (length > 0) std::memcpy(data->bytes, bytes, static_cast<size_t>(length));
    return data;
}

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef, const UInt8 *bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator) noexcept {
    if (!ValidBytes(bytes, length)) return nullptr;
    auto *owned = const_cast<UInt8 *>(bytes);
    if (bytesDeallocator == kCFAllocatorNull) return WrapBytes(owned, length, Storage::kBorrowed);
    if (FreesWithFree(bytesDeallocator)) return WrapBytes(owned, length, Storage::kHeap);
    auto *data = cf::NewObject<AllocatorData>(cf::kTypeData, StorageInfo(Storage::kAllocator));
    if (data == nullptr) return nullptr;
    data->data.length = length;
    data->data.bytes = owned;
    data->deallocator = static_cast<CFAllocatorRef>(CFRetain(bytesDeallocator));
    return &data->data;
}

CFDataRef CFDataCreateCopy(CFAllocatorRef allocator, CFDataRef theData) noexcept {
    if (!IsData(theData)) return nullptr;
    // Immutable bytes the data owns cannot change, so the data can stand for its copy; borrowed bytes
    // belong to a caller who may free them once the original goes.
    if (!cf::IsMutable(theData) && StorageOf(theData) != Storage::kBorrowed) {
        return static_cast<CFDataRef>(CFRetain(theData));
    }
    return CFDataCreate(allocator, BytesOf(theData), theData->length);
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity) noexcept {
    if (capacity < 0) return nullptr;
    GrowableData *data = NewGrowable(capacity);
    return data != nullptr ? &data->data : nullptr;
}

CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                         CFDataRef theData) noexcept {
    if (!IsData(theData) || (capacity != 0 && capacity < theData->length)) return nullptr;
    CFMutableDataRef copy = CFDataCreateMutable(allocator, capacity);
    if (copy == nullptr) return nullptr;
    if (!AppendBytes(GrowableOf(copy), BytesOf(theData), theData->length)) {
        CFRelease(copy);
        return nullptr;
    }
    return copy;
}

CFIndex CFDataGetLength(CFDataRef theData) noexcept { return IsData(theData) ? theData->length : 0; }

const UInt8 *CFDataGetBytePtr(CFDataRef theData) noexcept {
    return IsData(theData) ? BytesOf(theData) : nullptr;
}

UInt8 *CFDataGetMutableBytePtr(CFMutableDataRef theData) noexcept {
    return IsMutableData(theData) ? BytesOf(theData) : nullptr;
}

void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8 *buffer) noexcept {
    if (!IsData(theData) || buffer == nullptr || range.location < 0 || range.length <= 0 ||
        range.location > theData->length - range.length) {
        return;
    }
    std::memcpy(buffer, BytesOf(theData) + range.location, static_cast<size_t>(range.length));
}

void CFDataSetLength(CFMutableDataRef theData, CFIndex length) noexcept {
    if (!IsMutableData(theData) || length < 0 || !Reserve(GrowableOf(theData), length)) return;
    // Bytes past the old length may hold what an earlier, longer length left there.
    if (length > theData->length) {
        std::memset(theData->bytes + theData->length, 0, static_cast<size_t>(length - theData->length));
    }
    theData->length = length;
}

void CFDataAppendBytes(CFMutableDataRef theData, const UInt8 *bytes, CFIndex length) noexcept {
    if (!IsMutableData(theData) || bytes == nullptr || length <= 0) return;
    (void)AppendBytes(GrowableOf(theData), bytes, length);
}
