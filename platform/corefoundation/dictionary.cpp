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
constinit const char holeMarker = 0;
const void *const kHole = &holeMarker;

constexpr UInt32 kindBits(CallbackKind keys, CallbackKind values) {
    return static_cast<UInt32>(keys) << kKeyKindShift | static_cast<UInt32>(values) << kValueKindShift;
}

constinit const __CFDictionary emptyDictionary = {
    cf::immortalBase(cf::kTypeDictionary, kindBits(CallbackKind::CFType, CallbackKind::CFType)),
    0,
    0,
    0,
    0,
    nullptr};

CallbackKind keyKindOf(const __CFDictionary *dict) noexcept {
    return static_cast<CallbackKind>((cf::infoOf(dict) >> kKeyKindShift) & cf::container::kKindMask);
}
CallbackKind valueKindOf(const __CFDictionary *dict) noexcept {
    return static_cast<CallbackKind>((cf::infoOf(dict) >> kValueKindShift) & cf::container::kKindMask);
}

const ElementCallbacks *customKeysOf(const __CFDictionary *dict) noexcept {
    return reinterpret_cast<const ElementCallbacks *>(dict + 1);
}
const ElementCallbacks *customValuesOf(const __CFDictionary *dict) noexcept {
    return customKeysOf(dict) + (keyKindOf(dict) == CallbackKind::Custom ? 1 : 0);
}

ElementOps keyOps(const __CFDictionary *dict) noexcept {
    CallbackKind kind = keyKindOf(dict);
    return ElementOps(kind, kind == CallbackKind::Custom ? customKeysOf(dict) : nullptr);
}
ElementOps valueOps(const __CFDictionary *dict) noexcept {
    CallbackKind kind = valueKindOf(dict);
    return ElementOps(kind, kind == CallbackKind::Custom ? customValuesOf(dict) : nullptr);
}

// The function behind a dictionary's key hashes (null: the pointer); equal ones give equal hashes.
CFDictionaryHashCallBack hashFunctionOf(const __CFDictionary *dict) noexcept {
    switch (keyKindOf(dict)) {
        case CallbackKind::CFType:
        case CallbackKind::CopyString:
            return cf::container::hashType;
        case CallbackKind::Custom:
            return customKeysOf(dict)->hash;
        case CallbackKind::None:
            break;
    }
    return nullptr;
}

const __CFDictionary *asDictionary(CFDictionaryRef dict) noexcept {
    return cf::isType(dict, cf::kTypeDictionary) ? dict : nullptr;
}
__CFDictionary *asMutableDictionary(CFMutableDictionaryRef dict) noexcept {
    return cf::isType(dict, cf::kTypeDictionary) && cf::isMutable(dict) ? dict : nullptr;
}

// The index.

unsigned indexBitsFor(UInt32 capacity) noexcept {
    if (capacity <= kLinearCapacity) return 0;
    return static_cast<unsigned>(std::bit_width(capacity + capacity / 2 - 1));
}

size_t storageBytes(UInt32 capacity) noexcept {
    unsigned bits = indexBitsFor(capacity);
    return capacity * sizeof(Entry) + (bits != 0 ? (size_t{1} << bits) * sizeof(UInt32) : 0);
}

UInt32 *indexOf(const __CFDictionary *dict) noexcept {
    return reinterpret_cast<UInt32 *>(dict->entries + dict->capacity);
}

// Spreads weak hashes (small integers, pointers) over the whole table.
size_t homeSlot(CFHashCode hash, unsigned bits) noexcept {
    return static_cast<size_t>((static_cast<UInt64>(hash) * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

void indexEntry(__CFDictionary *dict, unsigned bits, UInt32 entry) noexcept {
    UInt32 *index = indexOf(dict);
    size_t mask = (size_t{1} << bits) - 1;
    size_t slot = homeSlot(dict->entries[entry].hash, bits);
    while (index[slot] != 0) slot = (slot + 1) & mask;  // ends: the index is never full
    index[slot] = entry + 1;
}

void unindexEntry(__CFDictionary *dict, unsigned bits, UInt32 entry) noexcept {
    UInt32 *index = indexOf(dict);
    size_t mask = (size_t{1} << bits) - 1;
    size_t hole = homeSlot(dict->entries[entry].hash, bits);
    while (index[hole] != entry + 1) hole = (hole + 1) & mask;  // ends: the entry is indexed
    // Shift back each later slot of the run that may move into the hole without passing its home.
    size_t next = hole;
    for (size_t step = 0; step < mask; ++step) {
        next = (next + 1) & mask;
        UInt32 moved = index[next];
        if (moved == 0) break;
        size_t home = homeSlot(dict->entries[moved - 1].hash, bits);
        bool homeAfterHole = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (homeAfterHole) continue;
        index[hole] = moved;
        hole = next;
    }
    index[hole] = 0;
}

void rebuildIndex(__CFDictionary *dict) noexcept {
    unsigned bits = indexBitsFor(dict->capacity);
    if (bits == 0) return;
    std::memset(indexOf(dict), 0, (size_t{1} << bits) * sizeof(UInt32));
    for (UInt32 i = 0; i < dict->used; ++i) {
        if (dict->entries[i].key != kHole) indexEntry(dict, bits, i);
    }
}

// The entry holding key, or kAbsent.
UInt32 findEntry(const __CFDictionary *dict, const ElementOps &keys, const void *key,
                 CFHashCode hash) noexcept {
    if (dict->count == 0) return kAbsent;
    const Entry *entries = dict->entries;
    unsigned bits = indexBitsFor(dict->capacity);
    if (bits == 0) {
        for (UInt32 i = 0; i < dict->used; ++i) {
            const Entry &entry = entries[i];
            if (entry.hash == hash && entry.key != kHole && keys.equal(entry.key, key)) return i;
        }
        return kAbsent;
    }
    const UInt32 *index = indexOf(dict);
    size_t mask = (size_t{1} << bits) - 1;
    size_t slot = homeSlot(hash, bits);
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
__CFDictionary *allocateDictionary(CallbackKind keyKind, const ElementCallbacks *customKeys,
                                   CallbackKind valueKind, const ElementCallbacks *customValues,
                                   UInt32 capacity, bool mutableDictionary) noexcept {
    size_t size = sizeof(__CFDictionary);
    size_t keysOffset = size;
    if (keyKind == CallbackKind::Custom) size += sizeof(ElementCallbacks);
    size_t valuesOffset = size;
    if (valueKind == CallbackKind::Custom) size += sizeof(ElementCallbacks);
    size_t storageOffset = size;
    if (!mutableDictionary) size += storageBytes(capacity);
    auto *dict = static_cast<__CFDictionary *>(
        cf::allocateObject(size, cf::kTypeDictionary,
                           kindBits(keyKind, valueKind) | (mutableDictionary ? cf::kInfoMutable : 0)));
    if (dict == nullptr) return nullptr;
    char *bytes = reinterpret_cast<char *>(dict);
    if (keyKind == CallbackKind::Custom)
        std::memcpy(bytes + keysOffset, customKeys, sizeof(ElementCallbacks));
    if (valueKind == CallbackKind::Custom) {
        std::memcpy(bytes + valuesOffset, customValues, sizeof(ElementCallbacks));
    }
    if (capacity == 0) return dict;
    if (mutableDictionary) {
        // The entries are written before they are read; only the index must start empty.
        dict->entries = static_cast<Entry *>(std::malloc(storageBytes(capacity)));
        if (dict->entries == nullptr) {
            std::free(dict);
            return nullptr;
        }
        dict->capacity = capacity;
        unsigned bits = indexBitsFor(capacity);
        if (bits != 0) std::memset(indexOf(dict), 0, (size_t{1} << bits) * sizeof(UInt32));
    } else {
        dict->entries = reinterpret_cast<Entry *>(bytes + storageOffset);
        dict->capacity = capacity;
    }
    return dict;
}

void appendEntry(__CFDictionary *dict, const void *key, const void *value, CFHashCode hash) noexcept {
    UInt32 entry = dict->used++;
    dict->entries[entry] = Entry{key, value, hash};
    ++dict->count;
    unsigned bits = indexBitsFor(dict->capacity);
    if (bits != 0) indexEntry(dict, bits, entry);
}

// Moves the live entries to the front, in order, and indexes them again. Needs no memory.
void compact(__CFDictionary *dict) noexcept {
    UInt32 kept = 0;
    for (UInt32 i = 0; i < dict->used; ++i) {
        if (dict->entries[i].key != kHole) dict->entries[kept++] = dict->entries[i];
    }
    dict->used = kept;
    rebuildIndex(dict);
}

// Moves the live entries into a new block of capacity entries; false leaves the dictionary as it was.
bool relocate(__CFDictionary *dict, UInt32 capacity) noexcept {
    auto *entries = static_cast<Entry *>(std::malloc(storageBytes(capacity)));
    if (entries == nullptr) return false;
    UInt32 kept = 0;
    for (UInt32 i = 0; i < dict->used; ++i) {
        if (dict->entries[i].key != kHole) entries[kept++] = dict->entries[i];
    }
    std::free(dict->entries);
    dict->entries = entries;
    dict->used = kept;
    dict->capacity = capacity;
    rebuildIndex(dict);
    return true;
}

// Room for one more entry in a mutable dictionary that is below its limit.
bool makeRoom(__CFDictionary *dict) noexcept {
    if (dict->used < dict->capacity) return true;
    UInt32 holes = dict->capacity - dict->count;
    // Reclaiming a quarter of the table or more keeps adds amortised constant without more memory.
    if (holes != 0 && holes >= dict->capacity / 4) {
        compact(dict);
        return true;
    }
    UInt32 grown = dict->capacity < 4 ? 4 : dict->capacity + dict->capacity / 2;
    if (dict->limit != 0 && grown > dict->limit) grown = dict->limit;
    if (grown > kMaxEntries) grown = kMaxEntries;
    if (grown > dict->capacity && relocate(dict, grown)) return true;
    if (holes == 0) return false;
    compact(dict);
    return true;
}

void replaceValue(__CFDictionary *dict, const ElementOps &values, UInt32 entry, const void *value) noexcept {
    const void *stored;
    (void)values.retain(value, &stored);
    const void *old = dict->entries[entry].value;
    dict->entries[entry].value = stored;
    values.release(old);
}

void removeEntry(__CFDictionary *dict, UInt32 entry) noexcept {
    Entry old = dict->entries[entry];
    unsigned bits = indexBitsFor(dict->capacity);
    if (bits != 0) unindexEntry(dict, bits, entry);
    dict->entries[entry] = Entry{kHole, nullptr, 0};
    --dict->count;
    while (dict->used > 0 && dict->entries[dict->used - 1].key == kHole) --dict->used;
    // Release last: a release may run code that looks at this dictionary again.
    keyOps(dict).release(old.key);
    valueOps(dict).release(old.value);
}

// Adds a pair to a dictionary under construction, which has room for it. taking: the references are
// handed over, and those a later equal key displaces are released. False when a key copy failed.
bool buildPair(__CFDictionary *dict, const ElementOps &keys, const ElementOps &values, const void *key,
               const void *value, bool taking) noexcept {
    CFHashCode hash = keys.hash(key);
    UInt32 entry = findEntry(dict, keys, key, hash);
    if (entry != kAbsent) {
        if (!taking) {
            replaceValue(dict, values, entry, value);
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
    appendEntry(dict, key, value, hash);
    return true;
}

// A dictionary like source (same callbacks, same order) sharing its keys and values.
__CFDictionary *copyDictionary(const __CFDictionary *source, bool mutableDictionary, UInt32 limit) noexcept {
    CallbackKind keyKind = keyKindOf(source), valueKind = valueKindOf(source);
    if (!mutableDictionary && source->count == 0 && keyKind == CallbackKind::CFType &&
        valueKind == CallbackKind::CFType) {
        return const_cast<__CFDictionary *>(&emptyDictionary);
    }
    __CFDictionary *dict = allocateDictionary(keyKind, customKeysOf(source), valueKind,
                                              customValuesOf(source), source->count, mutableDictionary);
    if (dict == nullptr) return nullptr;
    dict->limit = limit;
    ElementOps keys = keyOps(dict), values = valueOps(dict);
    for (UInt32 i = 0; i < source->used; ++i) {
        const Entry &entry = source->entries[i];
        if (entry.key == kHole) continue;
        const void *key, *value;
        if (!keys.retain(entry.key, &key)) {
            CFRelease(dict);
            return nullptr;
        }
        (void)values.retain(entry.value, &value);
        appendEntry(dict, key, value, entry.hash);
    }
    return dict;
}

// The class.

void finalizeDictionary(CFTypeRef object) noexcept {
    auto *dict = static_cast<__CFDictionary *>(const_cast<void *>(object));
    ElementOps keys = keyOps(dict), values = valueOps(dict);
    for (UInt32 i = 0; i < dict->used; ++i) {
        const Entry &entry = dict->entries[i];
        if (entry.key == kHole) continue;
        keys.release(entry.key);
        values.release(entry.value);
    }
    if (cf::isMutable(dict)) std::free(dict->entries);
}

bool equalDictionaries(CFTypeRef a, CFTypeRef b) noexcept {
    auto *first = static_cast<const __CFDictionary *>(a);
    auto *second = static_cast<const __CFDictionary *>(b);
    if (first->count != second->count) return false;
    ElementOps secondKeys = keyOps(second), firstValues = valueOps(first);
    bool sameHashes = hashFunctionOf(first) == hashFunctionOf(second);
    for (UInt32 i = 0; i < first->used; ++i) {
        const Entry &entry = first->entries[i];
        if (entry.key == kHole) continue;
        CFHashCode hash = sameHashes ? entry.hash : secondKeys.hash(entry.key);
        UInt32 match = findEntry(second, secondKeys, entry.key, hash);
        if (match == kAbsent || !firstValues.equal(entry.value, second->entries[match].value)) return false;
    }
    return true;
}

CFHashCode hashDictionary(CFTypeRef object) noexcept {
    return cf::mixHash(static_cast<const __CFDictionary *>(object)->count);
}

CFStringRef describeDictionary(CFTypeRef object) noexcept {
    auto *dict = static_cast<const __CFDictionary *>(object);
    DescriptionWriter out(object, "CFDictionary", dict->count, "entries =>");
    ElementOps keys = keyOps(dict), values = valueOps(dict);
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
UInt32 lookUp(const __CFDictionary *dict, const void *key) noexcept {
    if (dict == nullptr) return kAbsent;
    ElementOps keys = keyOps(dict);
    return findEntry(dict, keys, key, keys.hash(key));
}

// How many live values equal value; stops at the first when firstOnly.
CFIndex countValues(const __CFDictionary *dict, const void *value, bool firstOnly) noexcept {
    if (dict == nullptr) return 0;
    ElementOps values = valueOps(dict);
    CFIndex found = 0;
    for (UInt32 i = 0; i < dict->used; ++i) {
        const Entry &entry = dict->entries[i];
        if (entry.key == kHole || !values.equal(entry.value, value)) continue;
        ++found;
        if (firstOnly) break;
    }
    return found;
}

enum class PutMode { Add, Set, Replace };

void put(CFMutableDictionaryRef theDict, const void *key, const void *value, PutMode mode) noexcept {
    __CFDictionary *dict = asMutableDictionary(theDict);
    if (dict == nullptr) return;
    ElementOps keys = keyOps(dict), values = valueOps(dict);
    CFHashCode hash = keys.hash(key);
    UInt32 entry = findEntry(dict, keys, key, hash);
    if (entry != kAbsent) {
        // The key object already stored stays; only the value changes.
        if (mode != PutMode::Add) replaceValue(dict, values, entry, value);
        return;
    }
    if (mode == PutMode::Replace) return;
    if ((dict->limit != 0 && dict->count >= dict->limit) || dict->count >= kMaxEntries || !makeRoom(dict))
        return;
    const void *storedKey, *storedValue;
    if (!keys.retain(key, &storedKey)) return;
    (void)values.retain(value, &storedValue);
    appendEntry(dict, storedKey, storedValue, hash);
}

// A capacity argument as a limit; null when it is negative or below minimum (when not 0).
bool limitFor(CFIndex capacity, CFIndex minimum, UInt32 *limit) noexcept {
    if (capacity < 0 || (capacity != 0 && capacity < minimum)) return false;
    // A cap above what a dictionary can ever hold is no cap.
    *limit = capacity > static_cast<CFIndex>(kMaxEntries) ? 0 : static_cast<UInt32>(capacity);
    return true;
}

}  // namespace

const cf::RuntimeClass cf::kDictionaryClass = {"CFDictionary", finalizeDictionary, equalDictionaries,
                                               hashDictionary, describeDictionary};

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,
                                                                cf::container::retainType,
                                                                cf::container::releaseType,
                                                                cf::container::describeType,
                                                                cf::container::equalType,
                                                                cf::container::hashType};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0,
                                                                      cf::container::copyStringKey,
                                                                      cf::container::releaseType,
                                                                      cf::container::describeType,
                                                                      cf::container::equalType,
                                                                      cf::container::hashType};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {
    0, cf::container::retainType, cf::container::releaseType, cf::container::describeType,
    cf::container::equalType};

CFTypeID CFDictionaryGetTypeID(void) noexcept { return cf::kTypeDictionary; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void **keys, const void **values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks *valueCallBacks) noexcept {
    if (numValues < 0 || numValues > static_cast<CFIndex>(kMaxEntries)) return nullptr;
    if (numValues > 0 && (keys == nullptr || values == nullptr)) return nullptr;
    ElementCallbacks customKeys, customValues;
    CallbackKind keyKind = cf::container::adoptCallbacks(keyCallBacks, &customKeys);
    CallbackKind valueKind = cf::container::adoptCallbacks(valueCallBacks, &customValues);
    if (numValues == 0 && keyKind == CallbackKind::CFType && valueKind == CallbackKind::CFType) {
        return &emptyDictionary;
    }
    __CFDictionary *dict = allocateDictionary(keyKind, &customKeys, valueKind, &customValues,
                                              static_cast<UInt32>(numValues), false);
    if (dict == nullptr) return nullptr;
    ElementOps keyHandling = keyOps(dict), valueHandling = valueOps(dict);
    for (CFIndex i = 0; i < numValues; ++i) {
        if (!buildPair(dict, keyHandling, valueHandling, keys[i], values[i], false)) {
            CFRelease(dict);
            return nullptr;
        }
    }
    return dict;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict) noexcept {
    const __CFDictionary *source = asDictionary(theDict);
    if (source == nullptr) return nullptr;
    // Nothing can change an immutable dictionary, so the copy may be the dictionary itself.
    if (!cf::isMutable(source)) return static_cast<CFDictionaryRef>(CFRetain(source));
    return copyDictionary(source, false, 0);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks *valueCallBacks) noexcept {
    UInt32 limit;
    if (!limitFor(capacity, 0, &limit)) return nullptr;
    ElementCallbacks customKeys, customValues;
    CallbackKind keyKind = cf::container::adoptCallbacks(keyCallBacks, &customKeys);
    CallbackKind valueKind = cf::container::adoptCallbacks(valueCallBacks, &customValues);
    __CFDictionary *dict = allocateDictionary(keyKind, &customKeys, valueKind, &customValues, 0, true);
    if (dict != nullptr) dict->limit = limit;
    return dict;
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex capacity,
                                                     CFDictionaryRef theDict) noexcept {
    const __CFDictionary *source = asDictionary(theDict);
    UInt32 limit;
    if (source == nullptr || !limitFor(capacity, source->count, &limit)) return nullptr;
    return copyDictionary(source, true, limit);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) noexcept {
    const __CFDictionary *dict = asDictionary(theDict);
    return dict != nullptr ? dict->count : 0;
}

CFIndex CFDictionaryGetCountOfKey(CFDictionaryRef theDict, const void *key) noexcept {
    return lookUp(asDictionary(theDict), key) != kAbsent ? 1 : 0;
}

CFIndex CFDictionaryGetCountOfValue(CFDictionaryRef theDict, const void *value) noexcept {
    return countValues(asDictionary(theDict), value, false);
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void *key) noexcept {
    return lookUp(asDictionary(theDict), key) != kAbsent;
}

Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void *value) noexcept {
    return countValues(asDictionary(theDict), value, true) != 0;
}

const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) noexcept {
    const void *value = nullptr;
    (void)CFDictionaryGetValueIfPresent(theDict, key, &value);
    return value;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void *key, const void **value) noexcept {
    const __CFDictionary *dict = asDictionary(theDict);
    UInt32 entry = lookUp(dict, key);
    if (entry == kAbsent) return false;
    if (value != nullptr) *value = dict->entries[entry].value;
    return true;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void **keys, const void **values) noexcept {
    const __CFDictionary *dict = asDictionary(theDict);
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
    const __CFDictionary *dict = asDictionary(theDict);
    if (dict == nullptr || applier == nullptr) return;
    // Bounds are read again each time, so an applier that changes the dictionary cannot walk off it.
    UInt32 end = dict->used;
    for (UInt32 i = 0; i < end && i < dict->used; ++i) {
        Entry entry = dict->entries[i];
        if (entry.key != kHole) applier(entry.key, entry.value, context);
    }
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void *key, const void *value) noexcept {
    put(theDict, key, value, PutMode::Add);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void *key, const void *value) noexcept {
    put(theDict, key, value, PutMode::Set);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void *key, const void *value) noexcept {
    put(theDict, key, value, PutMode::Replace);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void *key) noexcept {
    __CFDictionary *dict = asMutableDictionary(theDict);
    UInt32 entry = lookUp(dict, key);
    if (entry != kAbsent) removeEntry(dict, entry);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict) noexcept {
    __CFDictionary *dict = asMutableDictionary(theDict);
    if (dict == nullptr) return;
    // Detach the storage first: a release may run code that looks at this dictionary again.
    Entry *entries = dict->entries;
    UInt32 used = dict->used;
    dict->entries = nullptr;
    dict->count = dict->used = dict->capacity = 0;
    ElementOps keys = keyOps(dict), values = valueOps(dict);
    for (UInt32 i = 0; i < used; ++i) {
        if (entries[i].key == kHole) continue;
        keys.release(entries[i].key);
        values.release(entries[i].value);
    }
    std::free(entries);
}

// Fast paths.

CFDictionaryRef cf::createDictionaryTakingPairs(const CFTypeRef *keys, const CFTypeRef *values, CFIndex n,
                                                bool mutableDictionary) noexcept {
    if (n < 0 || (n > 0 && (keys == nullptr || values == nullptr))) return nullptr;
    if (n == 0 && !mutableDictionary) return &emptyDictionary;
    __CFDictionary *dict = n <= static_cast<CFIndex>(kMaxEntries)
                               ? allocateDictionary(CallbackKind::CFType, nullptr, CallbackKind::CFType,
                                                    nullptr, static_cast<UInt32>(n), mutableDictionary)
                               : nullptr;
    if (dict == nullptr) {
        for (CFIndex i = 0; i < n; ++i) {
            CFRelease(keys[i]);
            CFRelease(values[i]);
        }
        return nullptr;
    }
    ElementOps keyHandling = keyOps(dict), valueHandling = valueOps(dict);
    for (CFIndex i = 0; i < n; ++i)
        (void)buildPair(dict, keyHandling, valueHandling, keys[i], values[i], true);
    return dict;
}
