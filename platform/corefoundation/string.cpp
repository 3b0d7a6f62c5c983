// Strings: storage, creation from characters, access, comparison, hashing and mutable strings.
//
// Invariants:
// - lengths, indexes and ranges count UTF-16 units, whatever the storage;
// - eight-bit storage holds units U+0000..U+00FF one byte each; the ASCII flag is set only when
//   every unit is below 0x80; every storage keeps a NUL unit after the characters;
// - constant strings (borrowed buffer, immortal) are never written to, and neither is any
//   immutable string once created;
// - ranges outside a string are clamped to the part inside it, never refused.
#include "string_internal.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

using cf::StringStorage;

// The string must stay the first member, because pointers are cast both ways between the two
// types. Only objects with the mutable flag are allocated at this size, so the extra fields may be
// read only after that flag is tested.
struct MutableString {
    __CFString string;
    CFIndex capacity;   // units the buffer holds, not counting the NUL after them
    CFIndex maxLength;  // 0: no limit
};

// Constant strings are laid out as __CFConstStr but read through __CFString, so both must place
// the pointer and the length alike.
static_assert(offsetof(__CFString, chars) == offsetof(__CFConstStr, _ptr));
static_assert(offsetof(__CFString, length) == offsetof(__CFConstStr, _length));
static_assert(sizeof(__CFString) == sizeof(__CFConstStr));
// An immutable string's characters start right after its header, which therefore has to end on a
// UniChar boundary.
static_assert(sizeof(__CFString) % alignof(UniChar) == 0);

MutableString *MutableOf(CFMutableStringRef string) noexcept {
    if (!cf::IsType(string, cf::kTypeString) || !cf::IsMutable(string)) return nullptr;
    return reinterpret_cast<MutableString *>(string);
}

// One maximum settles the storage: below 0x80 is ASCII, up to 0xFF fits eight bits, above that
// needs UTF-16. No units give 0, so an empty string counts as eight-bit ASCII.
UniChar LargestUnit(const UniChar *units, size_t length) noexcept {
    UniChar largest = 0;
    for (size_t i = 0; i < length; ++i) largest = units[i] > largest ? units[i] : largest;
    return largest;
}

// The caller guarantees that the range lies inside `from` and that `to` has room for `count`
// units. No NUL is written.
void CopyUnits(const StringStorage &from, CFIndex start, CFIndex count, UniChar *to) noexcept {
    if (from.utf16 != nullptr) {
        std::memcpy(to, from.utf16 + start, static_cast<size_t>(count) * sizeof(UniChar));
        return;
    }
    for (CFIndex i = 0; i < count; ++i) to[i] = from.latin1[start + i];
}

// Expects a range that is already clamped. Eight-bit text is copied as it is; UTF-16 text goes
// through CreateStringFromUnits, which narrows the piece if its units allow.
CFStringRef CreateSubstring(const StringStorage &s, CFIndex start, CFIndex count) noexcept {
    if (s.latin1 != nullptr) {
        __CFString *copy = cf::AllocateString(static_cast<size_t>(count), true, false, false);
        if (copy == nullptr) return nullptr;
        std::memcpy(cf::WritableLatin1(copy), s.latin1 + start, static_cast<size_t>(count));
        // A piece of a non-ASCII string can itself be ASCII, such as the last unit of U+00E9
        // followed by '1', so the flag is worked out again. Setting it late is allowed because
        // nobody else has the copy yet.
        if (s.ascii || cf::AsciiPrefixLength(s.latin1 + start, static_cast<size_t>(count)) ==
                           static_cast<size_t>(count)) {
            cf::SetInfoBits(copy, cf::kStringASCII);
        }
        return copy;
    }
    return cf::CreateStringFromUnits(s.utf16 + start, static_cast<size_t>(count), false);
}

// ---- Class ----

void FinalizeString(CFTypeRef cf) noexcept {
    // Only a mutable string has a separate buffer. An immutable one keeps its characters in the
    // object's own block, and a borrowed buffer is not owned at all.
    if (cf::IsMutable(cf)) std::free(const_cast<void *>(static_cast<CFStringRef>(cf)->chars));
}

// With the same storage on both sides a byte comparison decides. With mixed storage each byte is
// widened, so a unit above 0xFF can never match.
bool StoragesEqual(const StringStorage &a, const StringStorage &b) noexcept {
    if (a.length != b.length) return false;
    size_t n = static_cast<size_t>(a.length);
    if (a.latin1 != nullptr && b.latin1 != nullptr) return std::memcmp(a.latin1, b.latin1, n) == 0;
    if (a.utf16 != nullptr && b.utf16 != nullptr)
        return std::memcmp(a.utf16, b.utf16, n * sizeof(UniChar)) == 0;
    const unsigned char *narrow = a.latin1 != nullptr ? a.latin1 : b.latin1;
    const UniChar *wide = a.utf16 != nullptr ? a.utf16 : b.utf16;
    for (size_t i = 0; i < n; ++i) {
        if (narrow[i] != wide[i]) return false;
    }
    return true;
}

bool EqualStrings(CFTypeRef a, CFTypeRef b) noexcept {
    return StoragesEqual(cf::StorageOf(static_cast<CFStringRef>(a)),
                         cf::StorageOf(static_cast<CFStringRef>(b)));
}

// The hash reads four UTF-16 units into one 64-bit word (unit k in bits 16k..16k+15 for the tail,
// memory order for whole words); eight-bit storage spreads its bytes into the same words, so equal
// strings hash alike in either storage.
constexpr UInt64 kHashMultiplier = 0x9E3779B97F4A7C15ULL;

// The multiplication carries changes only towards the high bits; the shift brings them back down
// so that the next word meets them.
inline UInt64 HashStep(UInt64 h, UInt64 word) noexcept {
    h = (h ^ word) * kHashMultiplier;
    return h ^ (h >> 32);
}

// Puts each byte into a 16-bit lane of its own. For example 0x44434241 becomes 0x0000444300004241
// after the first step and 0x0044004300420041 after the second, the same value as four UTF-16
// units read as one word.
inline UInt64 SpreadBytes(UInt32 four) noexcept {
    UInt64 x = four;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
    return (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
}

// Must give one result for strings that EqualStrings calls equal, so a change to one storage
// branch has to be matched in the other.
CFHashCode HashString(CFTypeRef cf) noexcept {
    StringStorage s = cf::StorageOf(static_cast<CFStringRef>(cf));
    size_t n = static_cast<size_t>(s.length);
    UInt64 h = 0;
    size_t i = 0;
    if (s.latin1 != nullptr) {
        for (; i + 4 <= n; i += 4) {
            UInt32 four;
            std::memcpy(&four, s.latin1 + i, sizeof four);
            h = HashStep(h, SpreadBytes(four));
        }
    } else {
        for (; i + 4 <= n; i += 4) {
            UInt64 word;
            std::memcpy(&word, s.utf16 + i, sizeof word);
            h = HashStep(h, word);
        }
    }
    // Six units make one full word, then units 4 and 5 go into bits 0-15 and 16-31 of the tail.
    if (i < n) {
        UInt64 tail = 0;
        for (unsigned k = 0; i < n; ++i, ++k)
            tail |= static_cast<UInt64>(cf::UnitAt(s, static_cast<CFIndex>(i))) << (16 * k);
        h = HashStep(h, tail);
    }
    // The length separates strings whose tails look alike: "a" and "a" followed by a NUL unit both
    // give the tail 0x61, but their lengths are 1 and 2.
    return cf::MixHash(h ^ n);
}

// A string describes itself, so the caller gets another reference to the same object, even when it
// is mutable.
CFStringRef DescribeString(CFTypeRef cf) noexcept { return static_cast<CFStringRef>(CFRetain(cf)); }

// ---- Comparison ----

// Simple lower-case folding: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals.
UniChar FoldCase(UniChar c) noexcept {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<UniChar>(c + 0x20) : c;
    // 0xD7 is the multiplication sign and has no lower case. Units from 0xDF to 0xFF are not
    // capitals with a partner 0x20 above, and the next line returns them unchanged.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<UniChar>(c + 0x20);
    if (c < 0x100) return c;
    // These two must come before the range tests. U+0178 has its small letter back in Latin-1, and
    // U+0130 would otherwise become 0x131, the dotless i.
    if (c == 0x178) return 0xFF;
    if (c == 0x130) return 'i';
    // In these ranges capitals are even and the small letter follows: 0x100 and 0x101 both give
    // 0x101.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return static_cast<UniChar>(c | 1);
    // Here the parity is reversed: capital 0x139 gives 0x13A, and even units are already small.
    // 0x138 and 0x149 lie outside both groups and stay as they are.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) != 0 ? static_cast<UniChar>(c + 1) : c;
    // 0x391 becomes 0x3B1. 0x3A2 is an unassigned gap in the Greek capitals.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<UniChar>(c + 0x20);
    if (c >= 0x410 && c <= 0x42F) return static_cast<UniChar>(c + 0x20);
    // This Cyrillic row has its small letters 0x50 higher: 0x401 becomes 0x451.
    if (c >= 0x400 && c <= 0x40F) return static_cast<UniChar>(c + 0x50);
    return c;
}

bool IsDigit(UniChar c) noexcept { return c >= '0' && c <= '9'; }

// Compares the digit runs that start at *i in a and *j in b by value and moves both past them.
int CompareDigitRuns(const StringStorage &a, CFIndex *i, const StringStorage &b, CFIndex *j) noexcept {
    // Skips leading zeros but keeps the last digit, so that "0" and "000" still have one digit to
    // compare. "007" and "7" both come down to "7".
    while (*i < a.length && cf::UnitAt(a, *i) == '0' && *i + 1 < a.length && IsDigit(cf::UnitAt(a, *i + 1)))
        ++*i;
    while (*j < b.length && cf::UnitAt(b, *j) == '0' && *j + 1 < b.length && IsDigit(cf::UnitAt(b, *j + 1)))
        ++*j;
    CFIndex endA = *i, endB = *j;
    while (endA < a.length && IsDigit(cf::UnitAt(a, endA))) ++endA;
    while (endB < b.length && IsDigit(cf::UnitAt(b, endB))) ++endB;
    int order = 0;
    // Without leading zeros the longer run is the larger number: "10" beats "9" by two digits to
    // one. No value is ever computed, so a run of any length cannot overflow.
    if (endA - *i != endB - *j) {
        order = endA - *i < endB - *j ? -1 : 1;
    } else {
        for (CFIndex k = 0; k < endA - *i && order == 0; ++k) {
            UniChar x = cf::UnitAt(a, *i + k), y = cf::UnitAt(b, *j + k);
            if (x != y) order = x < y ? -1 : 1;
        }
    }
    *i = endA;
    *j = endB;
    // Both indexes are now past their runs, even if the runs differ in length, which is what lets
    // the caller continue from there.
    return order;
}

int CompareStorages(const StringStorage &a, const StringStorage &b, CFOptionFlags options) noexcept {
    bool folding = (options & kCFCompareCaseInsensitive) != 0;
    bool numeric = (options & kCFCompareNumerically) != 0;
    // memcmp orders by unsigned byte, which is unit order for eight-bit storage. UTF-16 has to use
    // the loop below, because its bytes in memory need not sort like its units.
    if (!folding && !numeric && a.latin1 != nullptr && b.latin1 != nullptr) {
        int order =
            std::memcmp(a.latin1, b.latin1, static_cast<size_t>(a.length < b.length ? a.length : b.length));
        if (order != 0) return order < 0 ? -1 : 1;
        return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
    }
    CFIndex i = 0, j = 0;
    // The indexes are separate because equal numbers can have different lengths, as in "a007" and
    // "a7", which compare equal when numeric.
    while (i < a.length && j < b.length) {
        UniChar x = cf::UnitAt(a, i), y = cf::UnitAt(b, j);
        if (numeric && IsDigit(x) && IsDigit(y)) {
            int order = CompareDigitRuns(a, &i, b, &j);
            // With the numeric option "file10" sorts after "file9" here; without it '1' is below
            // '9' and the order is reversed.
            if (order != 0) return order;
            continue;
        }
        if (folding) {
            x = FoldCase(x);
            y = FoldCase(y);
        }
        // Order follows unit values, not code points, so surrogate pairs sort before U+E000 to
        // U+FFFF.
        if (x != y) return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    // Everything matched up to the end of one string, so the one with units left is the greater.
    if (i < a.length) return 1;
    return j < b.length ? -1 : 0;
}

bool RegionEquals(const StringStorage &s, CFIndex start, const StringStorage &part) noexcept {
    // An empty part never matches, so an empty prefix or suffix gives false. The length test alone
    // does not cover `start`: callers must pass one for which start + part.length stays within
    // `s`.
    if (part.length == 0 || part.length > s.length) return false;
    for (CFIndex k = 0; k < part.length; ++k) {
        if (cf::UnitAt(s, start + k) != cf::UnitAt(part, k)) return false;
    }
    return true;
}

}  // namespace

const cf::RuntimeClass cf::kStringClass = {"CFString", FinalizeString, EqualStrings, HashString,
                                           DescribeString};

// ---- Construction (internal) ----

__CFString *cf::AllocateString(size_t length, bool eightBit, bool ascii, bool mutableString) noexcept {
    if (length > kMaxStringLength) return nullptr;
    size_t bytes = (length + 1) * (eightBit ? 1 : sizeof(UniChar));
    UInt32 flags =
        static_cast<UInt32>(kTypeString) | (eightBit ? kStringEightBit : 0) | (ascii ? kStringASCII : 0);
    __CFString *string;
    if (mutableString) {
        // NewObject zeroes the fields, so maxLength starts at 0, meaning no limit.
        auto *editable = NewObject<MutableString>(kTypeString, flags | kInfoMutable);
        if (editable == nullptr) return nullptr;
        // The buffer is a block of its own so that growth can replace it while the object keeps
        // its address.
        void *buffer = std::malloc(bytes);
        if (buffer == nullptr) {
            std::free(editable);
            return nullptr;
        }
        editable->capacity = static_cast<CFIndex>(length);
        string = &editable->string;
        string->chars = buffer;
    } else {
        // Not allocateObject: it would zero the characters that the caller writes at once.
        string = static_cast<__CFString *>(std::malloc(sizeof(__CFString) + bytes));
        if (string == nullptr) return nullptr;
        string->base = CFRuntimeBase{flags, 1};
        string->chars = string + 1;
    }
    string->length = static_cast<CFIndex>(length);
    if (eightBit)
        WritableLatin1(string)[length] = 0;
    else
        WritableUtF16(string)[length] = 0;
    return string;
}

// Null bytes are accepted only with length 0, which makes an empty string.
CFStringRef cf::CreateStringFromLatin1(const unsigned char *bytes, size_t length,
                                       bool mutableString) noexcept {
    if (bytes == nullptr && length != 0) return nullptr;
    bool ascii = AsciiPrefixLength(bytes, length) == length;
    __CFString *string = AllocateString(length, true, ascii, mutableString);
    if (string == nullptr) return nullptr;
    if (length != 0) std::memcpy(WritableLatin1(string), bytes, length);
    return string;
}

// Chooses the narrowest storage: 0x41 alone is eight-bit ASCII, 0xE9 is eight-bit without the
// ASCII flag, and 0x20AC makes the whole string UTF-16.
CFStringRef cf::CreateStringFromUnits(const UniChar *units, size_t length, bool mutableString) noexcept {
    if (units == nullptr && length != 0) return nullptr;
    UniChar largest = LargestUnit(units, length);
    __CFString *string = AllocateString(length, largest <= 0xFF, largest < 0x80, mutableString);
    if (string == nullptr) return nullptr;
    if (largest <= 0xFF) {
        unsigned char *to = WritableLatin1(string);
        for (size_t i = 0; i < length; ++i) to[i] = static_cast<unsigned char>(units[i]);
    } else {
        std::memcpy(WritableUtF16(string), units, length * sizeof(UniChar));
    }
    return string;
}

// All checks and the only allocation come before the first change to the target, so a false result
// leaves the string as it was. Appending nothing succeeds.
bool cf::AppendStorage(CFMutableStringRef target, const StringStorage &units) noexcept {
    MutableString *string = MutableOf(target);
    if (string == nullptr) return false;
    if (units.length <= 0) return true;
    size_t oldLength = static_cast<size_t>(string->string.length);
    size_t added = static_cast<size_t>(units.length);
    // Written as a subtraction so that the sum cannot overflow before it is tested.
    if (added > kMaxStringLength - oldLength) return false;
    size_t newLength = oldLength + added;
    // An append that would pass the limit is refused whole, not cut to fit.
    if (string->maxLength > 0 && newLength > static_cast<size_t>(string->maxLength)) return false;

    bool addedAscii = units.ascii, addedFitsLatin1 = true;
    if (units.utf16 != nullptr) {
        UniChar largest = LargestUnit(units.utf16, added);
        addedAscii = largest < 0x80;
        addedFitsLatin1 = largest <= 0xFF;
    }
    UInt32 info = InfoOf(target);
    bool wasEightBit = (info & kStringEightBit) != 0;
    // A UTF-16 string stays UTF-16. An eight-bit one is widened as soon as a unit above 0xFF
    // arrives.
    bool eightBit = wasEightBit && addedFitsLatin1;
    size_t unitSize = eightBit ? 1 : sizeof(UniChar);

    void *buffer = const_cast<void *>(string->string.chars);
    void *oldBuffer = nullptr;
    // Widening needs a new buffer even when the capacity suffices: 15 units take 16 bytes with the
    // NUL in eight-bit form, but 32 in UTF-16.
    if (eightBit != wasEightBit || newLength > static_cast<size_t>(string->capacity)) {
        // A fresh buffer rather than realloc: `units` may point into the old one.
        size_t capacity = static_cast<size_t>(string->capacity);
        // Grows by half, or to the needed length if that is more, so repeated small appends rarely
        // copy. From capacity 15, a need for 16 gives 22.
        capacity = capacity + capacity / 2 > newLength ? capacity + capacity / 2 : newLength;
        if (capacity < 15) capacity = 15;
        if (capacity > kMaxStringLength) capacity = newLength;
        void *grown = std::malloc((capacity + 1) * unitSize);
        if (grown == nullptr) return false;
        // The object still has its old pointer and flags here, so this describes the old
        // characters correctly.
        StringStorage old = StorageOf(target);
        if (eightBit)
            std::memcpy(grown, old.latin1, oldLength);
        else
            CopyUnits(old, 0, static_cast<CFIndex>(oldLength), static_cast<UniChar *>(grown));
        // Kept until the new units are copied, since `units` may still point into it.
        oldBuffer = buffer;
        buffer = grown;
        string->capacity = static_cast<CFIndex>(capacity);
    }
    if (eightBit) {
        unsigned char *to = static_cast<unsigned char *>(buffer) + oldLength;
        if (units.latin1 != nullptr)
            std::memcpy(to, units.latin1, added);
        else
            for (size_t i = 0; i < added; ++i) to[i] = static_cast<unsigned char>(units.utf16[i]);
        to[added] = 0;
    } else {
        UniChar *to = static_cast<UniChar *>(buffer) + oldLength;
        CopyUnits(units, 0, units.length, to);
        to[added] = 0;
    }
    // Null when the buffer was not replaced, and free then does nothing.
    std::free(oldBuffer);
    string->string.chars = buffer;
    string->string.length = static_cast<CFIndex>(newLength);
    // Clears both storage flags but keeps the type id and the mutable flag. ASCII is set again
    // only if the old text and the added text both were.
    UInt32 kept = info & ~(kStringEightBit | kStringASCII);
    bool ascii = (info & kStringASCII) != 0 && addedAscii;
    string->string.base._cfinfo = kept | (eightBit ? kStringEightBit : 0) | (ascii ? kStringASCII : 0);
    return true;
}

// ---- Public calls ----

CFTypeID CFStringGetTypeID(void) noexcept { return cf::kTypeString; }

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar *chars, CFIndex numChars) noexcept {
    if (numChars < 0) return nullptr;
    return cf::CreateStringFromUnits(chars, static_cast<size_t>(numChars), false);
}

// An immutable string cannot change, so a retain serves as its copy. A mutable one needs a real
// snapshot that later appends do not touch.
CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString) noexcept {
    if (!cf::IsType(theString, cf::kTypeString)) return nullptr;
    if (!cf::IsMutable(theString)) return static_cast<CFStringRef>(CFRetain(theString));
    StringStorage s = cf::StorageOf(theString);
    return CreateSubstring(s, 0, s.length);
}

CFStringRef CFStringCreateWithSubstring(CFAllocatorRef, CFStringRef str, CFRange range) noexcept {
    if (!cf::IsType(str, cf::kTypeString)) return nullptr;
    StringStorage s = cf::StorageOf(str);
    CFIndex start, count;
    cf::ClampRange(range, s.length, &start, &count);
    // The whole of an immutable string needs no new object. A mutable string is copied even then.
    if (start == 0 && count == s.length && !cf::IsMutable(str))
        return static_cast<CFStringRef>(CFRetain(str));
    return CreateSubstring(s, start, count);
}

CFIndex CFStringGetLength(CFStringRef theString) noexcept { return cf::StorageOf(theString).length; }

// An index out of range gives 0, which looks the same as a NUL unit inside the string.
UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx) noexcept {
    StringStorage s = cf::StorageOf(theString);
    return idx >= 0 && idx < s.length ? cf::UnitAt(s, idx) : 0;
}

// Writes only the part of the range inside the string and adds no NUL; the rest of the buffer
// keeps its contents.
void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar *buffer) noexcept {
    if (buffer == nullptr) return;
    StringStorage s = cf::StorageOf(theString);
    CFIndex start, count;
    cf::ClampRange(range, s.length, &start, &count);
    CopyUnits(s, start, count, buffer);
}

// Null for eight-bit storage, so callers need CFStringGetCharacters as a fallback. The pointer is
// the string's own storage, and an append to a mutable string can free it.
const UniChar *CFStringGetCharactersPtr(CFStringRef theString) noexcept {
    return cf::StorageOf(theString).utf16;
}

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                   CFStringCompareFlags compareOptions) noexcept {
    int order = CompareStorages(cf::StorageOf(theString1), cf::StorageOf(theString2), compareOptions);
    return order < 0 ? kCFCompareLessThan : (order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

Boolean CFStringHasPrefix(CFStringRef theString, CFStringRef prefix) noexcept {
    return RegionEquals(cf::StorageOf(theString), 0, cf::StorageOf(prefix));
}

Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix) noexcept {
    StringStorage s = cf::StorageOf(theString), end = cf::StorageOf(suffix);
    // The length test comes first because a suffix longer than the string would make the start
    // negative.
    return end.length <= s.length && RegionEquals(s, s.length - end.length, end);
}

// Starts as eight-bit ASCII with capacity 0 and room for the NUL only; the first append that adds
// units allocates a working buffer. A negative limit counts as none.
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex maxLength) noexcept {
    __CFString *string = cf::AllocateString(0, true, true, true);
    if (string == nullptr) return nullptr;
    reinterpret_cast<MutableString *>(string)->maxLength = maxLength > 0 ? maxLength : 0;
    return string;
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength,
                                             CFStringRef theString) noexcept {
    if (!cf::IsType(theString, cf::kTypeString)) return nullptr;
    StringStorage s = cf::StorageOf(theString);
    // A source longer than the limit gives null, not a shortened copy. The limit also stays in
    // force for later appends.
    if (maxLength > 0 && s.length > maxLength) return nullptr;
    CFMutableStringRef copy = CFStringCreateMutable(alloc, maxLength);
    if (copy != nullptr && !cf::AppendStorage(copy, s)) {
        CFRelease(copy);
        return nullptr;
    }
    return copy;
}

// A string can be appended to itself: its storage and length are taken beforehand, so "ab" becomes
// "abab". A failed append is not reported and leaves the string unchanged.
void CFStringAppend(CFMutableStringRef theString, CFStringRef appendedString) noexcept {
    (void)cf::AppendStorage(theString, cf::StorageOf(appendedString));
}

// The ASCII flag passed along is false whatever the units are, because AppendStorage measures
// UTF-16 input itself.
void CFStringAppendCharacters(CFMutableStringRef theString, const UniChar *chars, CFIndex numChars) noexcept {
    if (chars == nullptr || numChars <= 0) return;
    (void)cf::AppendStorage(theString, StringStorage{nullptr, chars, numChars, false});
}

void CFStringAppendCString(CFMutableStringRef theString, const char *cStr,
                           CFStringEncoding encoding) noexcept {
    // Testing the target first avoids decoding text that could not be appended.
    if (MutableOf(theString) == nullptr || cStr == nullptr) return;
    CFStringRef decoded = CFStringCreateWithCString(kCFAllocatorDefault, cStr, encoding);
    if (decoded == nullptr) return;
    (void)cf::AppendStorage(theString, cf::StorageOf(decoded));
    // AppendStorage has copied the units, so the temporary string can go whether the append
    // succeeded or not.
    CFRelease(decoded);
}
