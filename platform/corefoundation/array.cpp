// Arrays: values in one contiguous block, kept and compared through the array's callbacks; and the
// element handling that arrays and dictionaries share.
//
// An array object is its __CFArray header, then MutableFields when it is mutable, then a copy of
// custom callbacks when it has them, then (immutable only) its values: one allocation of exact size.
// A mutable array keeps its values in a separate block that grows by half.
//
// Invariants:
// - values[0, count) hold one reference each, taken through the array's retain callback;
// - a mutator either completes or leaves the array as it was (it reserves room before it retains);
// - the shared empty array is immortal and never written to.
#include <CoreFoundation/CFArray.h>

#include "container_internal.h"
#include "runtime.h"
#include "string_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using cf::container::CallbackKind;
using cf::container::DescriptionWriter;
using cf::container::ElementCallbacks;
using cf::container::ElementOps;

// Implements arrays on one pattern: a public call checks the object's type, and for a mutator its
// mutability, then works on the header directly; a wrong object gives null, zero, not found or no
// action. Creation goes through AllocateArray and then AppendRetained, and growth goes through
// Reserve. The kind of callbacks sits in the object's info bits, from which OpsOf rebuilds the
// element operations for each call. The middle part holds the callbacks, their classification and
// the description writer that dictionaries use as well.
struct __CFArray {
    CFRuntimeBase base;
    CFIndex count;
    const void **values;
};

namespace {

// The kind shares the info word with cf::kInfoMutable, so its shifted bits must not overlap that
// flag.
constexpr UInt32 kKindShift = 16;
// Keeps every byte count below PTRDIFF_MAX, headers included.
constexpr CFIndex kMaxValues = (PTRDIFF_MAX - 4096) / static_cast<CFIndex>(sizeof(void *));

// Lies directly behind the header of a mutable array. While allocated is 0, values is null, and
// the first Reserve makes the block.
struct MutableFields {
    CFIndex allocated;  // slots in values
    CFIndex limit;      // 0: no limit
};

constexpr UInt32 KindBits(CallbackKind kind) { return static_cast<UInt32>(kind) << kKindShift; }

// Stands in only for immutable empty arrays of the kCFType kind; an empty array of another kind
// needs its own object to record its callbacks. Being constinit, it is ready before any dynamic
// initializer runs.
constinit const __CFArray kEmptyArray = {cf::ImmortalBase(cf::kTypeArray, KindBits(CallbackKind::kCFType)), 0,
                                         nullptr};

CallbackKind KindOf(const __CFArray *array) noexcept {
    return static_cast<CallbackKind>((cf::InfoOf(array) >> kKindShift) & cf::container::kKindMask);
}

// Valid only for a mutable array: in an immutable one the same address holds the callbacks or the
// first value.
MutableFields *MutableFieldsOf(__CFArray *array) noexcept {
    return reinterpret_cast<MutableFields *>(array + 1);
}

// The result points at real callbacks only when the kind is kCustom. CopyArray passes it on for
// any kind, because AllocateArray reads it for that kind alone.
const ElementCallbacks *CustomOf(const __CFArray *array) noexcept {
    const char *tail = reinterpret_cast<const char *>(array + 1);
    if (cf::IsMutable(array)) tail += sizeof(MutableFields);
    return reinterpret_cast<const ElementCallbacks *>(tail);
}

ElementOps OpsOf(const __CFArray *array) noexcept {
    CallbackKind kind = KindOf(array);
    return ElementOps(kind, kind == CallbackKind::kCustom ? CustomOf(array) : nullptr);
}

const __CFArray *AsArray(CFArrayRef array) noexcept {
    return cf::IsType(array, cf::kTypeArray) ? array : nullptr;
}

// The mutability check also keeps mutators away from the shared empty array, which is constant.
__CFArray *AsMutableArray(CFMutableArrayRef array) noexcept {
    return cf::IsType(array, cf::kTypeArray) && cf::IsMutable(array) ? array : nullptr;
}

// An empty array object with room for n values (a separate block when mutable). Null on failure.
__CFArray *AllocateArray(CallbackKind kind, const ElementCallbacks *custom, CFIndex n,
                         bool mutableArray) noexcept {
    // This bound comes before the size sums so that they cannot overflow: n pointers take at most
    // PTRDIFF_MAX - 4096 bytes, which leaves 4096 for the header and callbacks.
    if (n < 0 || n > kMaxValues) return nullptr;
    size_t size = sizeof(__CFArray) + (mutableArray ? sizeof(MutableFields) : 0);
    // Offsets are noted as the size grows. For an immutable array of 3 values with custom
    // callbacks, the callbacks start at sizeof(__CFArray), the values start
    // sizeof(ElementCallbacks) later, and they add 24 bytes where pointers have 8.
    size_t callbacksOffset = size;
    if (kind == CallbackKind::kCustom) size += sizeof(ElementCallbacks);
    size_t valuesOffset = size;
    if (!mutableArray) size += static_cast<size_t>(n) * sizeof(void *);
    auto *array = static_cast<__CFArray *>(
        cf::AllocateObject(size, cf::kTypeArray, KindBits(kind) | (mutableArray ? cf::kInfoMutable : 0)));
    // The count, the limit and, when n is 0, the values pointer are not written here, so they
    // depend on AllocateObject returning those fields zeroed.
    if (array == nullptr) return nullptr;
    char *bytes = reinterpret_cast<char *>(array);
    if (kind == CallbackKind::kCustom) std::memcpy(bytes + callbacksOffset, custom, sizeof(ElementCallbacks));
    if (!mutableArray) {
        if (n > 0) array->values = reinterpret_cast<const void **>(bytes + valuesOffset);
    } else if (n > 0) {
        array->values = static_cast<const void **>(std::malloc(static_cast<size_t>(n) * sizeof(void *)));
        if (array->values == nullptr) {
            // The object holds no values yet, so its memory is freed directly, without the
            // finalizer.
            std::free(array);
            return nullptr;
        }
        MutableFieldsOf(array)->allocated = n;
    }
    return array;
}

// Appends n values through the retain callback; room for them is there. source may point into array.
void AppendRetained(__CFArray *array, const void *const *source, CFIndex n) noexcept {
    ElementOps ops = OpsOf(array);
    // The callback decides what is stored, which may differ from the source value. Writes go only
    // to slots from count on, so a source inside the array is not overwritten: appending 3 values
    // to themselves reads slots 0 to 2 and writes 3 to 5.
    for (CFIndex i = 0; i < n; ++i) (void)ops.retain(source[i], &array->values[array->count + i]);
    array->count += n;
}

// An array like source (same callbacks) holding a retained copy of its values.
__CFArray *CopyArray(const __CFArray *source, bool mutableArray, CFIndex limit) noexcept {
    CallbackKind kind = KindOf(source);
    if (!mutableArray && source->count == 0 && kind == CallbackKind::kCFType) {
        return const_cast<__CFArray *>(&kEmptyArray);
    }
    // The block is sized to the source's count, so the values can be appended without Reserve. A
    // mutable copy of an empty array gets no block yet.
    __CFArray *array = AllocateArray(kind, CustomOf(source), source->count, mutableArray);
    if (array == nullptr) return nullptr;
    // No check against the count happens here; CFArrayCreateMutableCopy has already refused a
    // limit below it.
    if (mutableArray) MutableFieldsOf(array)->limit = limit;
    AppendRetained(array, source->values, source->count);
    return array;
}

// Room for extra more values within the array's limit; false leaves it unchanged.
bool Reserve(__CFArray *array, CFIndex extra) noexcept {
    MutableFields *fields = MutableFieldsOf(array);
    // Subtracting from the maximum, instead of adding to the count, keeps this test from
    // overflowing.
    if (extra > kMaxValues - array->count) return false;
    CFIndex needed = array->count + extra;
    if (fields->limit != 0 && needed > fields->limit) return false;
    if (needed <= fields->allocated) return true;
    // Appending one value at a time gives capacities 4, 6, 9, 13 and 19. A larger append raises
    // the result to exactly what it needs.
    CFIndex grown = fields->allocated + fields->allocated / 2;
    if (grown < 4) grown = 4;
    if (grown < needed) grown = needed;
    // Still enough room, since needed was checked against the limit above. With a limit of 10 and
    // 9 slots in use, growth to 13 is cut to 10.
    if (fields->limit != 0 && grown > fields->limit) grown = fields->limit;
    if (grown > kMaxValues) grown = kMaxValues;
    // With a null pointer realloc acts as malloc, which covers the first growth. If it fails, the
    // old block stays valid, so the fields are changed only after the check.
    void *block = std::realloc(array->values, static_cast<size_t>(grown) * sizeof(void *));
    if (block == nullptr) return false;
    array->values = static_cast<const void **>(block);
    fields->allocated = grown;
    return true;
}

// The part of range that lies in [0, count); an empty span for ranges outside it.
struct Span {
    // The span is half-open: begin is included and end is not.
    CFIndex begin;
    CFIndex end;
};
Span ClampRange(CFRange range, CFIndex count) noexcept {
    if (range.length <= 0 || range.location >= count) return {0, 0};
    CFIndex end;
    // The length is positive here, so an overflow can only mean a range running past the end. With
    // a count of 5, {3, PTRDIFF_MAX} becomes [3, 5) and {-2, 4} becomes [0, 2). The range {-5, 3}
    // ends before index 0 and becomes empty.
    if (__builtin_add_overflow(range.location, range.length, &end) || end > count) end = count;
    CFIndex begin = range.location < 0 ? 0 : range.location;
    return begin < end ? Span{begin, end} : Span{0, 0};
}

// The first index in span whose value equals value, or kCFNotFound; count, when given, gets how many.
CFIndex ScanForValue(const __CFArray *array, CFRange range, const void *value, CFIndex *count) noexcept {
    // Set before the null check, because CFArrayGetCountOfValue passes an uninitialized variable
    // and returns it even for a wrong object.
    if (count != nullptr) *count = 0;
    if (array == nullptr) return kCFNotFound;
    Span span = ClampRange(range, array->count);
    ElementOps ops = OpsOf(array);
    CFIndex first = kCFNotFound;
    for (CFIndex i = span.begin; i < span.end; ++i) {
        if (!ops.equal(array->values[i], value)) continue;
        if (first == kCFNotFound) first = i;
        // Without a count to fill, the first match settles the answer.
        if (count == nullptr) break;
        ++*count;
    }
    return first;
}

// Releases the values before freeing their block. Only a mutable array has a separate block; an
// immutable one's values are part of the object itself.
void FinalizeArray(CFTypeRef object) noexcept {
    auto *array = static_cast<__CFArray *>(const_cast<void *>(object));
    ElementOps ops = OpsOf(array);
    for (CFIndex i = 0; i < array->count; ++i) ops.release(array->values[i]);
    if (cf::IsMutable(array)) std::free(array->values);
}

// The first array's equal callback compares every pair, whatever callbacks the second array has.
// Different counts settle the answer without calling it.
bool EqualArrays(CFTypeRef a, CFTypeRef b) noexcept {
    auto *first = static_cast<const __CFArray *>(a);
    auto *second = static_cast<const __CFArray *>(b);
    if (first->count != second->count) return false;
    ElementOps ops = OpsOf(first);
    for (CFIndex i = 0; i < first->count; ++i) {
        if (!ops.equal(first->values[i], second->values[i])) return false;
    }
    return true;
}

// Hashes only the count. Equal arrays have equal counts, so they hash alike whatever their equal
// callback accepts; the price is that all arrays of one length collide.
CFHashCode HashArray(CFTypeRef object) noexcept {
    return cf::MixHash(static_cast<UInt64>(static_cast<const __CFArray *>(object)->count));
}

CFStringRef DescribeArray(CFTypeRef object) noexcept {
    auto *array = static_cast<const __CFArray *>(object);
    DescriptionWriter out(object, "CFArray", array->count, "values = (");
    ElementOps ops = OpsOf(array);
    for (CFIndex i = 0; i < array->count; ++i) {
        out.beginItem(i);
        out.appendElement(ops, array->values[i]);
        out.endItem();
    }
    return out.finish(")}");
}

}  // namespace

const cf::RuntimeClass cf::kArrayClass = {"CFArray", FinalizeArray, EqualArrays, HashArray, DescribeArray};

// Shared element handling.

namespace cf::container {

// Classify recognizes these functions by address, so the public callback table must hold these
// very functions for an array to get the kCFType kind.
const void *RetainType(CFAllocatorRef, const void *value) noexcept { return CFRetain(value); }
void ReleaseType(CFAllocatorRef, const void *value) noexcept { CFRelease(value); }
CFStringRef DescribeType(const void *value) noexcept { return CFCopyDescription(value); }
Boolean EqualType(const void *a, const void *b) noexcept { return CFEqual(a, b); }
CFHashCode HashType(const void *value) noexcept { return CFHash(value); }

const void *CopyStringKey(CFAllocatorRef, const void *value) noexcept {
    // Only strings can be copied; any other key is kept like a kCFType key.
    if (!IsType(value, kTypeString)) return CFRetain(value);
    // A copied key keeps its text when the caller later edits a mutable original, so its hash
    // stays the one it was stored under.
    return CFStringCreateCopy(kCFAllocatorDefault, static_cast<CFStringRef>(value));
}

// Compares function pointers only. A partial match is custom: RetainType with a null release gives
// kCustom, not kCFType. The hash callback counts only when hashed is true, and the copying kind is
// possible only then.
CallbackKind Classify(const ElementCallbacks &callbacks, bool hashed) noexcept {
    const ElementCallbacks &c = callbacks;
    if (c.retain == nullptr && c.release == nullptr && c.copyDescription == nullptr && c.equal == nullptr &&
        (!hashed || c.hash == nullptr)) {
        return CallbackKind::kNone;
    }
    bool typeLike = c.release == ReleaseType && c.copyDescription == DescribeType && c.equal == EqualType &&
                    (!hashed || c.hash == HashType);
    if (typeLike && c.retain == RetainType) return CallbackKind::kCFType;
    if (typeLike && hashed && c.retain == CopyStringKey) return CallbackKind::kCopyString;
    return CallbackKind::kCustom;
}

DescriptionWriter::DescriptionWriter(CFTypeRef object, const char *name, CFIndex count,
                                     const char *opening) noexcept {
    char line[160];
    // snprintf returns the length it wanted, not the length it wrote. For 160 or more, the 159
    // characters that fit are passed on, without the terminating null.
    int n = std::snprintf(line, sizeof line, "<%s %p>{type = %s, count = %ld, %s\n", name, object,
                          IsMutable(object) ? "mutable" : "immutable", static_cast<long>(count), opening);
    if (n > 0)
        out_.put(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void DescriptionWriter::beginItem(CFIndex position) noexcept {
    // Enough for any 64-bit position: a tab, at most 20 characters of number, 3 of separator and
    // the null make 25.
    char prefix[32];
    int n = std::snprintf(prefix, sizeof prefix, "\t%ld : ", static_cast<long>(position));
    if (n > 0) out_.put(prefix, static_cast<size_t>(n));
}

void DescriptionWriter::appendElement(const ElementOps &ops, const void *element) noexcept {
    CFStringRef text = ops.copyDescription(element);
    // An element without a description is shown by its address instead.
    if (text == nullptr) {
        char pointer[32];
        int n = std::snprintf(pointer, sizeof pointer, "<%p>", element);
        if (n > 0) out_.put(pointer, static_cast<size_t>(n));
        return;
    }
    // Lone surrogates have no UTF-8 form; '?' stands in for them.
    CFRange all = CFRangeMake(0, CFStringGetLength(text));
    // The first conversion has no buffer and only measures; the second writes straight into the
    // writer's reserved tail, and only the bytes it reports are committed.
    CFIndex bytes = 0;
    (void)CFStringGetBytes(text, all, kCFStringEncodingUTF8, '?', false, nullptr, 0, &bytes);
    if (bytes > 0 && out_.ensure(static_cast<size_t>(bytes))) {
        CFIndex used = 0;
        (void)CFStringGetBytes(text, all, kCFStringEncodingUTF8, '?', false, out_.tail(), bytes, &used);
        out_.commit(static_cast<size_t>(used));
    }
    // The description callback returned a reference that this method owns.
    CFRelease(text);
}

// A failure recorded while writing yields null, not a shortened description.
CFStringRef DescriptionWriter::finish(const char *closing) noexcept {
    out_.put(closing);
    if (out_.failed()) return nullptr;
    return CreateStringFromUtF8(out_.data(), out_.size(), false);
}

}  // namespace cf::container

// Public interface.

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, cf::container::RetainType, cf::container::ReleaseType,
                                                cf::container::DescribeType, cf::container::EqualType};

CFTypeID CFArrayGetTypeID(void) noexcept { return cf::kTypeArray; }

// The allocator argument is ignored. The values are retained through the callbacks, and the
// caller's buffer is not kept.
CFArrayRef CFArrayCreate(CFAllocatorRef, const void **values, CFIndex numValues,
                         const CFArrayCallBacks *callBacks) noexcept {
    if (numValues < 0 || (numValues > 0 && values == nullptr)) return nullptr;
    ElementCallbacks custom;
    CallbackKind kind = cf::container::AdoptCallbacks(callBacks, &custom);
    // The shared array needs no allocation and has no per-object callbacks to keep.
    if (numValues == 0 && kind == CallbackKind::kCFType) return &kEmptyArray;
    __CFArray *array = AllocateArray(kind, &custom, numValues, false);
    if (array != nullptr) AppendRetained(array, values, numValues);
    return array;
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef theArray) noexcept {
    const __CFArray *source = AsArray(theArray);
    if (source == nullptr) return nullptr;
    // Nothing can change an immutable array, so the copy may be the array itself.
    if (!cf::IsMutable(source)) return static_cast<CFArrayRef>(CFRetain(source));
    return CopyArray(source, false, 0);
}

// The capacity is a hard limit, not a size to reserve, and 0 means no limit. No slots are
// allocated yet. With a capacity of 3, a fourth append does nothing, because Reserve refuses it.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity,
                                       const CFArrayCallBacks *callBacks) noexcept {
    if (capacity < 0) return nullptr;
    ElementCallbacks custom;
    CallbackKind kind = cf::container::AdoptCallbacks(callBacks, &custom);
    __CFArray *array = AllocateArray(kind, &custom, 0, true);
    if (array != nullptr) MutableFieldsOf(array)->limit = capacity;
    return array;
}

// Unlike CFArrayCreateCopy, this always makes a new object, even from an immutable source. A
// non-zero capacity smaller than the source's count is refused.
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex capacity, CFArrayRef theArray) noexcept {
    const __CFArray *source = AsArray(theArray);
    if (source == nullptr || capacity < 0 || (capacity != 0 && capacity < source->count)) return nullptr;
    return CopyArray(source, true, capacity);
}

CFIndex CFArrayGetCount(CFArrayRef theArray) noexcept {
    const __CFArray *array = AsArray(theArray);
    return array != nullptr ? array->count : 0;
}

CFIndex CFArrayGetCountOfValue(CFArrayRef theArray, CFRange range, const void *value) noexcept {
    CFIndex count;
    (void)ScanForValue(AsArray(theArray), range, value, &count);
    return count;
}

Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void *value) noexcept {
    return ScanForValue(AsArray(theArray), range, value, nullptr) != kCFNotFound;
}

CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range, const void *value) noexcept {
    return ScanForValue(AsArray(theArray), range, value, nullptr);
}

// The value is returned without a reference of its own, so a caller that needs it beyond the
// array's hold must retain it.
const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) noexcept {
    const __CFArray *array = AsArray(theArray);
    if (array == nullptr || idx < 0 || idx >= array->count) return nullptr;
    return array->values[idx];
}

void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void **values) noexcept {
    const __CFArray *array = AsArray(theArray);
    if (array == nullptr || values == nullptr) return;
    // With a count of 5, the range {-1, 3} clamps to [0, 2): values 0 and 1 go to buffer slots 1
    // and 2, and slot 0 is left untouched.
    Span span = ClampRange(range, array->count);
    if (span.begin == span.end) return;
    // Each index keeps its place in the caller's buffer, as if the whole range had been in bounds.
    std::memcpy(values + (span.begin - range.location), array->values + span.begin,
                static_cast<size_t>(span.end - span.begin) * sizeof(void *));
}

void CFArrayApplyFunction(CFArrayRef theArray, CFRange range, CFArrayApplierFunction applier,
                          void *context) noexcept {
    const __CFArray *array = AsArray(theArray);
    if (array == nullptr || applier == nullptr) return;
    // The end is fixed before the walk, so values the applier appends are not visited.
    Span span = ClampRange(range, array->count);
    // The count is read again each time, so an applier that shrinks the array ends the walk early.
    for (CFIndex i = span.begin; i < span.end && i < array->count; ++i) applier(array->values[i], context);
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void *value) noexcept {
    __CFArray *array = AsMutableArray(theArray);
    // A reached limit or a failed allocation drops the append, and the caller is not told.
    if (array == nullptr || !Reserve(array, 1)) return;
    AppendRetained(array, &value, 1);
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void *value) noexcept {
    __CFArray *array = AsMutableArray(theArray);
    // An index equal to the count is allowed and appends. Reserve may move the block, so it must
    // run before any address inside the block is computed.
    if (array == nullptr || idx < 0 || idx > array->count || !Reserve(array, 1)) return;
    // Retained before the shift, so the callback runs while the array is still in its old,
    // consistent state.
    const void *stored;
    (void)OpsOf(array).retain(value, &stored);
    // The areas overlap, hence memmove. Inserting at 1 into 4 values moves slots 1 to 3 into 2 to
    // 4.
    std::memmove(array->values + idx + 1, array->values + idx,
                 static_cast<size_t>(array->count - idx) * sizeof(void *));
    array->values[idx] = stored;
    ++array->count;
}

void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void *value) noexcept {
    __CFArray *array = AsMutableArray(theArray);
    if (array == nullptr || idx < 0 || idx > array->count) return;
    // Setting one past the end appends, which needs room and obeys the limit; replacing an
    // existing value needs neither.
    if (idx == array->count) {
        CFArrayInsertValueAtIndex(theArray, idx, value);
        return;
    }
    // The new value is retained before the old one is released. When both are the same object and
    // the array holds its last reference, the reverse order would destroy it before it was stored
    // again.
    ElementOps ops = OpsOf(array);
    const void *stored;
    (void)ops.retain(value, &stored);
    const void *old = array->values[idx];
    array->values[idx] = stored;
    ops.release(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) noexcept {
    __CFArray *array = AsMutableArray(theArray);
    if (array == nullptr || idx < 0 || idx >= array->count) return;
    // Kept aside so that it can be released last, when the gap is closed and the count is right:
    // the release may run code that reads this array. Removing index 1 of 4 moves slots 2 and 3
    // into 1 and 2.
    const void *old = array->values[idx];
    std::memmove(array->values + idx, array->values + idx + 1,
                 static_cast<size_t>(array->count - idx - 1) * sizeof(void *));
    --array->count;
    OpsOf(array).release(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray) noexcept {
    __CFArray *array = AsMutableArray(theArray);
    if (array == nullptr) return;
    // Detach the values first: a release may run code that looks at this array again.
    const void **values = array->values;
    CFIndex count = array->count;
    array->values = nullptr;
    array->count = 0;
    // Must be cleared together with values: with slots still recorded, Reserve would report room
    // and an append during a release would write through the null pointer.
    MutableFieldsOf(array)->allocated = 0;
    ElementOps ops = OpsOf(array);
    for (CFIndex i = 0; i < count; ++i) ops.release(values[i]);
    std::free(values);
}

void CFArrayAppendArray(CFMutableArrayRef theArray, CFArrayRef otherArray, CFRange otherRange) noexcept {
    __CFArray *array = AsMutableArray(theArray);
    const __CFArray *other = AsArray(otherArray);
    if (array == nullptr || other == nullptr) return;
    // Taken before any growth, so appending an array to itself adds only the values it had at the
    // start.
    Span span = ClampRange(otherRange, other->count);
    if (span.begin == span.end || !Reserve(array, span.end - span.begin)) return;
    // Read other's values only now: when it is this array, reserving may have moved them.
    AppendRetained(array, other->values + span.begin, span.end - span.begin);
}

// Fast paths.

CFArrayRef cf::CreateArrayTakingValues(const CFTypeRef *values, CFIndex n, bool mutableArray) noexcept {
    // Takes over the caller's reference to each value, with no retain. Invalid arguments return
    // null before any reference is touched.
    if (n < 0 || (n > 0 && values == nullptr)) return nullptr;
    if (n == 0 && !mutableArray) return &kEmptyArray;
    __CFArray *array = AllocateArray(CallbackKind::kCFType, nullptr, n, mutableArray);
    if (array == nullptr) {
        // The references belong to this function even when it fails, so they are released here and
        // the caller must not release them again.
        for (CFIndex i = 0; i < n; ++i) CFRelease(values[i]);
        return nullptr;
    }
    // A plain copy is enough, as the references move with the pointers. The finalizer later
    // releases them as values of the kCFType kind.
    if (n > 0) std::memcpy(array->values, values, static_cast<size_t>(n) * sizeof(void *));
    array->count = n;
    return array;
}

// Lends the array's own storage, which is invalid once a mutator moves or frees the block. Null
// can mean an empty array as well as a wrong object, so the count has to be checked separately.
const CFTypeRef *cf::ArrayValues(CFArrayRef array) noexcept {
    const __CFArray *checked = AsArray(array);
    return checked != nullptr ? checked->values : nullptr;
}
