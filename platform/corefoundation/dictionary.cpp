// Dictionaries: a compact hash table that enumerates in insertion order.
//
// Entries (key, value, hash) sit densely in insertion order; an index of 32-bit slots (entry + 1,
// 0 = empty) with linear probing finds them. A removed entry leaves a hole in the entries, and its
// slot is taken out of the index by shifting later slots back, so the index never points at a hole.
// Holes go when the entries are compacted, before the table grows. Tables of up to
// kLinearCapacity entries have no index: a scan over the stored hashes is as fast and smaller.
//
// A dictionary object is its __CFDictionary header, then copies of custom key and value callbacks
// when it has them, then (immutable only) its storage: one allocation of exact size. A mutable
// dictionary keeps its storage in a separate block.
//
// Invariants:
// - entries[0, used) are live entries or holes; count of them are live; used <= capacity;
// - each live entry holds one reference to its key and one to its value, taken through the
//   callbacks, and the hash the key callbacks gave for its key;
// - the index holds exactly one slot per live entry and is at most two-thirds full;
// - equal is called only on entries whose stored hash equals the probe's;
// - a mutator either completes or leaves the dictionary's contents and order as they were;
// - the shared empty dictionary is immortal and never written to.
#include <CoreFoundation/CFDictionary.h>

#include "container_internal.h"
#include "runtime.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using cf::container::CallbackKind;
using cf::container::DescriptionWriter;
using cf::container::ElementCallbacks;
using cf::container::ElementOps;

namespace {

struct Entry {
    const void *key;
    const void *value;
    CFHashCode hash;
};

}  // namespace

struct __CFDictionary {
    CFRuntimeBase base;
    UInt32 count;     // live entries
    UInt32 used;      // entries[0, used) are live or holes
    UInt32 capacity;  // entries the storage holds; the index size follows from it
    UInt32 limit;     // 0: no limit
    Entry *entries;   // the index slots follow the entries
};

namespace {

constexpr UInt32 kKeyKindShift = 16;
constexpr UInt32 kValueKindShift = kKeyKindShift + cf::container::kKindBits;
constexpr UInt32 kLinearCapacity = 8;
// Keeps entry + 1 and the slot count within 32 bits.
constexpr UInt32 kMaxEntries = 1u << 30;
constexpr UInt32 kAbsent = UINT32_MAX;

// Marks a removed entry; no caller can hold this address.
constinit const char kHoleMarker = 0;
const void *const kHole = &kHoleMarker;

constexpr UInt32 KindBits(CallbackKind keys, CallbackKind values) {
    return static_cast<UInt32>(keys) << kKeyKindShift | static_cast<UInt32>(values) << kValueKindShift;
}

constinit const __CFDictionary kEmptyDictionary = {
    cf::ImmortalBase(cf::kTypeDictionary, KindBits(CallbackKind::kCFType, CallbackKind::kCFType)),
    0,
    0,
    0,
    0,
    nullptr};

CallbackKind KeyKindOf(const __CFDictionary *dict) noexcept {
    return static_cast<CallbackKind>((cf::InfoOf(dict) >> kKeyKindShift) & cf::container::kKindMask);
}
CallbackKind ValueKindOf(const __CFDictionary *dict) noexcept {
    return static_cast<CallbackKind>((cf::InfoOf(dict) >> kValueKindShift) & cf::container::kKindMask);
}

const ElementCallbacks *CustomKeysOf(const __CFDictionary *dict) noexcept {
    return reinterpret_cast<const ElementCallbacks *>(dict + 1);
}
const ElementCallbacks *CustomValuesOf(const __CFDictionary *dict) noexcept {
    return CustomKeysOf(dict) + (KeyKindOf(dict) == CallbackKind::kCustom ? 1 : 0);
}

ElementOps KeyOps(const __CFDictionary *dict) noexcept {
    CallbackKind kind = KeyKindOf(dict);
    return ElementOps(kind, kind == CallbackKind::kCustom ? CustomKeysOf(dict) : nullptr);
}
ElementOps ValueOps(const __CFDictionary *dict) noexcept {
    CallbackKind kind = ValueKindOf(dict);
    return ElementOps(kind, kind == CallbackKind::kCustom ? CustomValuesOf(dict) : nullptr);
}

// The function behind a dictionary's key hashes (null: the pointer); equal ones give equal hashes.
CFDictionaryHashCallBack HashFunctionOf(const __CFDictionary *dict) noexcept {
    switch (KeyKindOf(dict)) {
        case CallbackKind::kCFType:
        case CallbackKind::kCopyString:
            return cf::container::HashType;
        case CallbackKind::kCustom:
            return CustomKeysOf(dict)->hash;
        case CallbackKind::kNone:
            break;
    }
    return nullptr;
}

const __CFDictionary *AsDictionary(CFDictionaryRef dict) noexcept {
    return cf::IsType(dict, cf::kTypeDictionary) ? dict : nullptr;
}
__CFDictionary *AsMutableDictionary(CFMutableDictionaryRef dict) noexcept {
    return cf::IsType(dict, cf::kTypeDictionary) && cf::IsMutable(dict) ? dict : nullptr;
}

// The index.

unsigned IndexBitsFor(UInt32 capacity) noexcept {
    if (capacity <= kLinearCapacity) return 0;
    return static_cast<unsigned>(std::bit_width(capacity + capacity / 2 - 1));
}

size_t StorageBytes(UInt32 capacity) noexcept {
    unsigned bits = IndexBitsFor(capacity);
    return capacity * sizeof(Entry) + (bits != 0 ? (size_t{1} << bits) * sizeof(UInt32) : 0);
}

UInt32 *IndexOf(const __CFDictionary *dict) noexcept {
    return reinterpret_cast<UInt32 *>(dict->entries + dict->capacity);
}

// Spreads weak hashes (small integers, pointers) over the whole table.
size_t HomeSlot(CFHashCode hash, unsigned bits) noexcept {
    return static_cast<size_t>((static_cast<UInt64>(hash) * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

void IndexEntry(__CFDictionary *dict, unsigned bits, UInt32 entry) noexcept {
    UInt32 *index = IndexOf(dict);
    size_t mask = (size_t{1} << bits) - 1;
    size_t slot = HomeSlot(dict->entries[entry].hash, bits);
    while (index[slot] != 0) slot = (slot + 1) & mask;  // ends: the index is never full
    index[slot] = entry + 1;
}

void UnindexEntry(__CFDictionary *dict, unsigned bits, UInt32 entry) noexcept {
    UInt32 *index = IndexOf(dict);
    size_t mask = (size_t{1} << bits) - 1;
    size_t hole = HomeSlot(dict->entries[entry].hash, bits);
    while (index[hole] != entry + 1) hole = (hole + 1) & mask;  // ends: the entry is indexed
    // Shift back each later slot of the run that may move into the hole without passing its home.
    size_t next = hole;
    for (size_t step = 0; step < mask; ++step) {
        next = (next + 1) & mask;
        UInt32 moved = index[next];
        if (moved == 0) break;
        size_t home = HomeSlot(dict->entries[moved - 1].hash, bits);
        bool homeAfterHole = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (homeAfterHole) continue;
        index[hole] = moved;
        hole = next;
    }
    index[hole] = 0;
}

void RebuildIndex(__CFDictionary *dict) noexcept {
    unsigned bits = IndexBitsFor(dict->capacity);
    if (bits == 0) return;
    std::memset(IndexOf(dict), 0, (size_t{1} << bits) * sizeof(UInt32));
    for (UInt32 i = 0; i < dict->used; ++i) {
        if (dict->entries[i].key != kHole) IndexEntry(dict, bits, i);
    }
}

// The entry holding key, or kAbsent.
UInt32 FindEntry(const __CFDictionary *dict, const ElementOps &keys, const void *key,
                 CFHashCode hash) noexcept {
    if (dict->count == 0) return kAbsent;
    const Entry *entries = dict->entries;
    unsigned bits = IndexBitsFor(dict->capacity);
    if (bits == 0) {
        for (UInt32 i = 0; i < dict->used; ++i) {
            const Entry &entry = entries[i];
            if (entry.hash == hash && entry.key != kHole && keys.equal(entry.key, key)) return i;
        }
        return kAbsent;
    }
    const UInt32 *index = IndexOf(dict);
    size_t mask = (size_t{1} << bits) - 1;
    size_t slot = HomeSlot(hash, bits);
    for (size_t step = 0; step <= mask; ++step, slot = (slot + 1) & mask) {
        UInt32 held = index[slot];
        if (held == 0) break;
        const Entry &entry = entries[held - 1];
        if (entry.hash == hash && keys.equal(entry.key, key)) return held - 1;
    }
    return kAbsent;
}

// Storage.

// An empty dictionary object with room for capacity entries. Null on failure.
__CFDictionary *AllocateDictionary(CallbackKind keyKind, const ElementCallbacks *customKeys,
                                   CallbackKind valueKind, const ElementCallbacks *customValues,
                                   UInt32 capacity, bool mutableDictionary) noexcept {
    size_t size = sizeof(__CFDictionary);
    size_t keysOffset = size;
    if (keyKind == CallbackKind::kCustom) size += sizeof(ElementCallbacks);
    size_t valuesOffset = size;
    if (valueKind == CallbackKind::kCustom) size += sizeof(ElementCallbacks);
    size_t storageOffset = size;
    if (!mutableDictionary) size += StorageBytes(capacity);
    auto *dict = static_cast<__CFDictionary *>(
        cf::AllocateObject(size, cf::kTypeDictionary,
                           KindBits(keyKind, valueKind) | (mutableDictionary ? cf::kInfoMutable : 0)));
    if (dict == nullptr) return nullptr;
    char *bytes = reinterpret_cast<char *>(dict);
    if (keyKind == CallbackKind::kCustom)
        std::memcpy(bytes + keysOffset, customKeys, sizeof(ElementCallbacks));
    if (valueKind == CallbackKind::kCustom) {
        std::memcpy(bytes + valuesOffset, customValues, sizeof(ElementCallbacks));
    }
    if (capacity == 0) return dict;
    if (mutableDictionary) {
        // The entries are written before they are read; only the index must start empty.
        dict->entries = static_cast<Entry *>(std::malloc(StorageBytes(capacity)));
        if (dict->entries == nullptr) {
            std::free(dict);
            return nullptr;
        }
        dict->capacity = capacity;
        unsigned bits = IndexBitsFor(capacity);
        if (bits != 0) std::memset(IndexOf(dict), 0, (size_t{1} << bits) * sizeof(UInt32));
    } else {
        dict->entries = reinterpret_cast<Entry *>(bytes + storageOffset);
        dict->capacity = capacity;
    }
    return dict;
}

void AppendEntry(__CFDictionary *dict, const void *key, const void *value, CFHashCode hash) noexcept {
    UInt32 entry = dict->used++;
    dict->entries[entry] = Entry{key, value, hash};
    ++dict->count;
    unsigned bits = IndexBitsFor(dict->capacity);
    if (bits != 0) IndexEntry(dict, bits, entry);
}

// Moves the live entries to the front, in order, and indexes them again. Needs no memory.
void Compact(__CFDictionary *dict) noexcept {
    UInt32 kept = 0;
    for (UInt32 i = 0; i < dict->used; ++i) {
        if (dict->entries[i].key != kHole) dict->entries[kept++] = dict->entries[i];
    }
    dict->used = kept;
    RebuildIndex(dict);
}

// Moves the live entries into a new block of capacity entries; false leaves the dictionary as it was.
bool Relocate(__CFDictionary *dict, UInt32 capacity) noexcept {
    auto *entries = static_cast<Entry *>(std::malloc(StorageBytes(capacity)));
    if (entries == nullptr) return false;
    UInt32 kept = 0;
    for (UInt32 i = 0; i < dict->used; ++i) {
        if (dict->entries[i].key != kHole) entries[kept++] = dict->entries[i];
    }
    std::free(dict->entries);
    dict->entries = entries;
    dict->used = kept;
    dict->capacity = capacity;
    RebuildIndex(dict);
    return true;
}

// Room for one more entry in a mutable dictionary that is below its limit.
bool MakeRoom(__CFDictionary *dict) noexcept {
    if (dict->used < dict->capacity) return true;
    UInt32 holes = dict->capacity - dict->count;
    // Reclaiming a quarter of the table or more keeps adds amortised constant without more memory.
    if (holes != 0 && holes >= dict->capacity / 4) {
        Compact(dict);
        return true;
    }
    UInt32 grown = dict->capacity < 4 ? 4 : dict->capacity + dict->capacity / 2;
    if (dict->limit != 0 && grown > dict->limit) grown = dict->limit;
    if (grown > kMaxEntries) grown = kMaxEntries;
    if (grown > dict->capacity && Relocate(dict, grown)) return true;
    if (holes == 0) return false;
    Compact(dict);
    return true;
}

void ReplaceValue(__CFDictionary *dict, const ElementOps &values, UInt32 entry, const void *value) noexcept {
    const void *stored;
    (void)values.retain(value, &stored);
    const void *old = dict->entries[entry].value;
    dict->entries[entry].value = stored;
    values.release(old);
}

void RemoveEntry(__CFDictionary *dict, UInt32 entry) noexcept {
    Entry old = dict->entries[entry];
    unsigned bits = IndexBitsFor(dict->capacity);
    if (bits != 0) UnindexEntry(dict, bits, entry);
    dict->entries[entry] = Entry{kHole, nullptr, 0};
    --dict->count;
    while (dict->used > 0 && dict->entries[dict->used - 1].key == kHole) --dict->used;
    // Release last: a release may run code that looks at this dictionary again.
    KeyOps(dict).release(old.key);
    ValueOps(dict).release(old.value);
}

// Adds a pair to a dictionary under construction, which has room for it. taking: the references are
// handed over, and those a later equal key displaces are released. False when a key copy failed.
bool BuildPair(__CFDictionary *dict, const ElementOps &keys, const ElementOps &values, const void *key,
               const void *value, bool taking) noexcept {
    CFHashCode hash = keys.hash(key);
    UInt32 entry = FindEntry(dict, keys, key, hash);
    if (entry != kAbsent) {
        if (!taking) {
            ReplaceValue(dict, values, entry, value);
            return true;
        }
        const void *old = dict->entries[entry].value;
        dict->entries[entry].value = value;
        keys.release(key);
        values.release(old);
        return true;
    }
    if (!taking) {
        if (!keys.retain(key, &key)) return false;
        (void)values.retain(value, &value);
    }
    AppendEntry(dict, key, value, hash);
    return true;
}

// A dictionary like source (same callbacks, same order) sharing its keys and values.
__CFDictionary *CopyDictionary(const __CFDictionary *source, bool mutableDictionary, UInt32 limit) noexcept {
    CallbackKind keyKind = KeyKindOf(source), valueKind = ValueKindOf(source);
    if (!mutableDictionary && source->count == 0 && keyKind == CallbackKind::kCFType &&
        valueKind == CallbackKind::kCFType) {
        return const_cast<__CFDictionary *>(&kEmptyDictionary);
    }
    __CFDictionary *dict = AllocateDictionary(keyKind, CustomKeysOf(source), valueKind,
                                              CustomValuesOf(source), source->count, mutableDictionary);
    if (dict == nullptr) return nullptr;
    dict->limit = limit;
    ElementOps keys = KeyOps(dict), values = ValueOps(dict);
    for (UInt32 i = 0; i < source->used; ++i) {
        const Entry &entry = source->entries[i];
        if (entry.key == kHole) continue;
        const void *key, *value;
        if (!keys.retain(entry.key, &key)) {
            CFRelease(dict);
            return nullptr;
        }
        (void)values.retain(entry.value, &value);
        AppendEntry(dict, key, value, entry.hash);
    }
    return dict;
}

// The class.

void FinalizeDictionary(CFTypeRef object) noexcept {
    auto *dict = static_cast<__CFDictionary *>(const_cast<void *>(object));
    ElementOps keys = KeyOps(dict), values = ValueOps(dict);
    for (UInt32 i = 0; i < dict->used; ++i) {
        const Entry &entry = dict->entries[i];
        if (entry.key == kHole) continue;
        keys.release(entry.key);
        values.release(entry.value);
    }
    if (cf::IsMutable(dict)) std::free(dict->entries);
}

bool EqualDictionaries(CFTypeRef a, CFTypeRef b) noexcept {
    auto *first = static_cast<const __CFDictionary *>(a);
    auto *second = static_cast<const __CFDictionary *>(b);
    if (first->count != second->count) return false;
    ElementOps secondKeys = KeyOps(second), firstValues = ValueOps(first);
    bool sameHashes = HashFunctionOf(first) == HashFunctionOf(second);
    for (UInt32 i = 0; i < first->used; ++i) {
        const Entry &entry = first->entries[i];
        if (entry.key == kHole) continue;
        CFHashCode hash = sameHashes ? entry.hash : secondKeys.hash(entry.key);
        UInt32 match = FindEntry(second, secondKeys, entry.key, hash);
        if (match == kAbsent || !firstValues.equal(entry.value, second->entries[match].value)) return false;
    }
    return true;
}

CFHashCode HashDictionary(CFTypeRef object) noexcept {
    return cf::MixHash(static_cast<const __CFDictionary *>(object)->count);
}

CFStringRef DescribeDictionary(CFTypeRef object) noexcept {
    auto *dict = static_cast<const __CFDictionary *>(object);
    DescriptionWriter out(object, "CFDictionary", dict->count, "entries =>");
    ElementOps keys = KeyOps(dict), values = ValueOps(dict);
    CFIndex position = 0;
    for (UInt32 i = 0; i < dict->used; ++i) {
        const Entry &entry = dict->entries[i];
        if (entry.key == kHole) continue;
        out.beginItem(position++);
        out.appendElement(keys, entry.key);
        out.append(" = ");
        out.appendElement(values, entry.value);
        out.endItem();
    }
    return out.finish("}");
}

// The entry holding key in dict (checked here), or kAbsent.
UInt32 LookUp(const __CFDictionary *dict, const void *key) noexcept {
    if (dict == nullptr) return kAbsent;
    ElementOps keys = KeyOps(dict);
    return FindEntry(dict, keys, key, keys.hash(key));
}

// How many live values equal value; stops at the first when firstOnly.
CFIndex CountValues(const __CFDictionary *dict, const void *value, bool firstOnly) noexcept {
    if (dict == nullptr) return 0;
    ElementOps values = ValueOps(dict);
    CFIndex found = 0;
    for (UInt32 i = 0; i < dict->used; ++i) {
        const Entry &entry = dict->entries[i];
        if (entry.key == kHole || !values.equal(entry.value, value)) continue;
        ++found;
        if (firstOnly) break;
    }
    return found;
}

enum class PutMode { kAdd, kSet, kReplace };

void Put(CFMutableDictionaryRef theDict, const void *key, const void *value, PutMode mode) noexcept {
    __CFDictionary *dict = AsMutableDictionary(theDict);
    if (dict == nullptr) return;
    ElementOps keys = KeyOps(dict), values = ValueOps(dict);
    CFHashCode hash = keys.hash(key);
    UInt32 entry = FindEntry(dict, keys, key, hash);
    if (entry != kAbsent) {
        // The key object already stored stays; only the value changes.
        if (mode != PutMode::kAdd) ReplaceValue(dict, values, entry, value);
        return;
    }
    if (mode == PutMode::kReplace) return;
    if ((dict->limit != 0 && dict->count >= dict->limit) || dict->count >= kMaxEntries || !MakeRoom(dict))
        return;
    const void *storedKey, *storedValue;
    if (!keys.retain(key, &storedKey)) return;
    (void)values.retain(value, &storedValue);
    AppendEntry(dict, storedKey, storedValue, hash);
}

// A capacity argument as a limit; null when it is negative or below minimum (when not 0).
bool LimitFor(CFIndex capacity, CFIndex minimum, UInt32 *limit) noexcept {
    if (capacity < 0 || (capacity != 0 && capacity < minimum)) return false;
    // A cap above what a dictionary can ever hold is no cap.
    *limit = capacity > static_cast<CFIndex>(kMaxEntries) ? 0 : static_cast<UInt32>(capacity);
    return true;
}

}  // namespace

const cf::RuntimeClass cf::kDictionaryClass = {"CFDictionary", FinalizeDictionary, EqualDictionaries,
                                               HashDictionary, DescribeDictionary};

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,
                                                                cf::container::RetainType,
                                                                cf::container::ReleaseType,
                                                                cf::container::DescribeType,
                                                                cf::container::EqualType,
                                                                cf::container::HashType};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0,
                                                                      cf::container::CopyStringKey,
                                                                      cf::container::ReleaseType,
                                                                      cf::container::DescribeType,
                                                                      cf::container::EqualType,
                                                                      cf::container::HashType};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {
    0, cf::container::RetainType, cf::container::ReleaseType, cf::container::DescribeType,
    cf::container::EqualType};

CFTypeID CFDictionaryGetTypeID(void) noexcept { return cf::kTypeDictionary; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void **keys, const void **values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks *valueCallBacks) noexcept {
    if (numValues < 0 || numValues > static_cast<CFIndex>(kMaxEntries)) return nullptr;
    if (numValues > 0 && (keys == nullptr || values == nullptr)) return nullptr;
    ElementCallbacks customKeys, customValues;
    CallbackKind keyKind = cf::container::AdoptCallbacks(keyCallBacks, &customKeys);
    CallbackKind valueKind = cf::container::AdoptCallbacks(valueCallBacks, &customValues);
    if (numValues == 0 && keyKind == CallbackKind::kCFType && valueKind == CallbackKind::kCFType) {
        return &kEmptyDictionary;
    }
    __CFDictionary *dict = AllocateDictionary(keyKind, &customKeys, valueKind, &customValues,
                                              static_cast<UInt32>(numValues), false);
    if (dict == nullptr) return nullptr;
    ElementOps keyHandling = KeyOps(dict), valueHandling = ValueOps(dict);
    for (CFIndex i = 0; i < numValues; ++i) {
        if (!BuildPair(dict, keyHandling, valueHandling, keys[i], values[i], false)) {
            CFRelease(dict);
            return nullptr;
        }
    }
    return dict;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict) noexcept {
    const __CFDictionary *source = AsDictionary(theDict);
    if (source == nullptr) return nullptr;
    // Nothing can change an immutable dictionary, so the copy may be the dictionary itself.
    if (!cf::IsMutable(source)) return static_cast<CFDictionaryRef>(CFRetain(source));
    return CopyDictionary(source, false, 0);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks *valueCallBacks) noexcept {
    UInt32 limit;
    if (!LimitFor(capacity, 0, &limit)) return nullptr;
    ElementCallbacks customKeys, customValues;
    CallbackKind keyKind = cf::container::AdoptCallbacks(keyCallBacks, &customKeys);
    CallbackKind valueKind = cf::container::AdoptCallbacks(valueCallBacks, &customValues);
    __CFDictionary *dict = AllocateDictionary(keyKind, &customKeys, valueKind, &customValues, 0, true);
    if (dict != nullptr) dict->limit = limit;
    return dict;
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex capacity,
                                                     CFDictionaryRef theDict) noexcept {
    const __CFDictionary *source = AsDictionary(theDict);
    UInt32 limit;
    if (source == nullptr || !LimitFor(capacity, source->count, &limit)) return nullptr;
    return CopyDictionary(source, true, limit);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) noexcept {
    const __CFDictionary *dict = AsDictionary(theDict);
    return dict != nullptr ? dict->count : 0;
}

CFIndex CFDictionaryGetCountOfKey(CFDictionaryRef theDict, const void *key) noexcept {
    return LookUp(AsDictionary(theDict), key) != kAbsent ? 1 : 0;
}

CFIndex CFDictionaryGetCountOfValue(CFDictionaryRef theDict, const void *value) noexcept {
    return CountValues(AsDictionary(theDict), value, false);
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void *key) noexcept {
    return LookUp(AsDictionary(theDict), key) != kAbsent;
}

Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void *value) noexcept {
    return CountValues(AsDictionary(theDict), value, true) != 0;
}

const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) noexcept {
    const void *value = nullptr;
    (void)CFDictionaryGetValueIfPresent(theDict, key, &value);
    return value;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void *key, const void **value) noexcept {
    const __CFDictionary *dict = AsDictionary(theDict);
    UInt32 entry = LookUp(dict, key);
    if (entry == kAbsent) return false;
    if (value != nullptr) *value = dict->entries[entry].value;
    return true;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void **keys, const void **values) noexcept {
    const __CFDictionary *dict = AsDictionary(theDict);
    if (dict == nullptr) return;
    CFIndex position = 0;
    for (UInt32 i = 0; i < dict->used; ++i) {
        const Entry &entry = dict->entries[i];
        if (entry.key == kHole) continue;
        if (keys != nullptr) keys[position] = entry.key;
        if (values != nullptr) values[position] = entry.value;
        ++position;
    }
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier,
                               void *context) noexcept {
    const __CFDictionary *dict = AsDictionary(theDict);
    if (dict == nullptr || applier == nullptr) return;
    // Bounds are read again each time, so an applier that changes the dictionary cannot walk off it.
    UInt32 end = dict->used;
    for (UInt32 i = 0; i < end && i < dict->used; ++i) {
        Entry entry = dict->entries[i];
        if (entry.key != kHole) applier(entry.key, entry.value, context);
    }
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void *key, const void *value) noexcept {
    Put(theDict, key, value, PutMode::kAdd);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void *key, const void *value) noexcept {
    Put(theDict, key, value, PutMode::kSet);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void *key, const void *value) noexcept {
    Put(theDict, key, value, PutMode::kReplace);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void *key) noexcept {
    __CFDictionary *dict = AsMutableDictionary(theDict);
    UInt32 entry = LookUp(dict, key);
    if (entry != kAbsent) RemoveEntry(dict, entry);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict) noexcept {
    __CFDictionary *dict = AsMutableDictionary(theDict);
    if (dict == nullptr) return;
    // Detach the storage first: a release may run code that looks at this dictionary again.
    Entry *entries = dict->entries;
    UInt32 used = dict->used;
    dict->entries = nullptr;
    dict->count = dict->used = dict->capacity = 0;
    ElementOps keys = KeyOps(dict), values = ValueOps(dict);
    for (UInt32 i = 0; i < used; ++i) {
        if (entries[i].key == kHole) continue;
        keys.release(entries[i].key);
        values.release(entries[i].value);
    }
    std::free(entries);
}

// Fast paths.

CFDictionaryRef cf::CreateDictionaryTakingPairs(const CFTypeRef *keys, const CFTypeRef *values, CFIndex n,
                                                bool mutableDictionary) noexcept {
    if (n < 0 || (n > 0 && (keys == nullptr || values == nullptr))) return nullptr;
    if (n == 0 && !mutableDictionary) return &kEmptyDictionary;
    __CFDictionary *dict = n <= static_cast<CFIndex>(kMaxEntries)
                               ? AllocateDictionary(CallbackKind::kCFType, nullptr, CallbackKind::kCFType,
                                                    nullptr, static_cast<UInt32>(n), mutableDictionary)
                               : nullptr;
    if (dict == nullptr) {
        for (CFIndex i = 0; i < n; ++i) {
            CFRelease(keys[i]);
            CFRelease(values[i]);
        }
        return nullptr;
    }
    ElementOps keyHandling = KeyOps(dict), valueHandling = ValueOps(dict);
    for (CFIndex i = 0; i < n; ++i)
        (void)BuildPair(dict, keyHandling, valueHandling, keys[i], values[i], true);
    return dict;
}
