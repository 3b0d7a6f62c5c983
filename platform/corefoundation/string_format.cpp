// printf-style formatting into strings: CFStringCreateWithFormat and ...AndArguments.
//
// Invariants:
// - the format is caller data: it is parsed whole, and its arguments typed, before a single
//   argument is read, so a format this code does not understand reads nothing and gives null;
// - every argument is read exactly once, in order, with the type its conversion names;
// - numeric conversions go through snprintf one at a time; nothing here can throw.
#include "string_internal.h"

#include <cstdint>  // before raw_buffer.h, which uses SIZE_MAX

#include "raw_buffer.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using cf::StringStorage;

// Widths and precisions above this are refused rather than trusted to produce gigabytes.
constexpr long kMaxField = 1L << 20;

// How an argument is read from the va_list. Signed and unsigned of one size are read alike.
enum class ArgType : unsigned char {
    kUnset,
    kInt,
    kLong,
    kLongLong,
    kSize,
    kIntMax,
    kPtrDiff,
    kDouble,
    kLongDouble,
    kPointer
};

union ArgValue {
    int i;
    long l;
    long long ll;
    size_t z;
    intmax_t j;
    ptrdiff_t t;
    double d;
    long double ld;
    const void *p;
};

enum class Length : unsigned char {
    kNone,
    kChar,
    kShort,
    kLong,
    kLongLong,
    kSize,
    kIntMax,
    kPtrDiff,
    kLongDouble
};

enum Flag : unsigned {
    kFlagLeft = 1,
    kFlagZero = 2,
    kFlagPlus = 4,
    kFlagSpace = 8,
    kFlagAlternate = 16,
};

struct Conversion {
    unsigned flags = 0;
    long width = -1;      // -1: none
    long widthArg = -1;   // argument index of a '*' width
    long precision = -1;  // -1: none
    long precisionArg = -1;
    Length length = Length::kNone;
    char conversion = 0;
    long valueArg = -1;  // -1: the conversion takes no value (%%)
};

// The format's units, whichever storage it has.
struct FormatText {
    StringStorage s;
    bool has(CFIndex i) const noexcept { return i < s.length; }
    UniChar at(CFIndex i) const noexcept { return cf::UnitAt(s, i); }
};

// Argument numbering, sequential or positional (%2$d) but not both; records each argument's type.
struct ArgTable {
    cf::RawVector<ArgType> types;
    size_t next = 0;
    bool positional = false;
    bool sequential = false;

    // `position` is 1-based, or 0 for the next argument in sequence. Returns the index, or -1.
    long claim(long position, ArgType type, CFIndex formatLength) noexcept {
        size_t index;
        if (position > 0) {
            if (sequential || position > formatLength) return -1;
            positional = true;
            index = static_cast<size_t>(position - 1);
        } else {
            if (positional) return -1;
            sequential = true;
            index = next++;
        }
        while (types.size() <= index) {
            if (!types.push(ArgType::kUnset)) return -1;
        }
        if (types[index] != ArgType::kUnset && types[index] != type) return -1;
        types[index] = type;
        return static_cast<long>(index);
    }
};

bool IsDigit(UniChar c) noexcept { return c >= '0' && c <= '9'; }

// Reads a decimal number at *i; false when it exceeds kMaxField.
bool ReadNumber(const FormatText &f, CFIndex *i, long *value) noexcept {
    long n = 0;
    while (f.has(*i) && IsDigit(f.at(*i))) {
        n = n * 10 + (f.at(*i) - '0');
        if (n > kMaxField) return false;
        ++*i;
    }
    *value = n;
    return true;
}

// "N$" at *i: the 1-based position, or 0 (and *i unchanged) when there is none.
bool ReadPosition(const FormatText &f, CFIndex *i, long *position) noexcept {
    *position = 0;
    CFIndex j = *i;
    long n;
    if (!f.has(j) || !IsDigit(f.at(j)) || f.at(j) == '0') return true;
    if (!ReadNumber(f, &j, &n)) return false;
    if (!f.has(j) || f.at(j) != '$') return true;
    *position = n;
    *i = j + 1;
    return true;
}

// Reads a field width or precision: digits, or '*' with an optional position.
bool ReadField(const FormatText &f, CFIndex *i, ArgTable &args, long *value, long *arg) noexcept {
    if (f.has(*i) && f.at(*i) == '*') {
        ++*i;
        long position;
        if (!ReadPosition(f, i, &position)) return false;
        *arg = args.claim(position, ArgType::kInt, f.s.length);
        return *arg >= 0;
    }
    return ReadNumber(f, i, value);
}

// Length modifiers; `twice` is the meaning of the letter doubled (hh, ll), None where it is not.
struct LengthLetter {
    char letter;
    Length once, twice;
};
constexpr LengthLetter kLengthLetters[] = {
    {'h', Length::kShort, Length::kChar},      {'l', Length::kLong, Length::kLongLong},
    {'q', Length::kLongLong, Length::kNone},   {'z', Length::kSize, Length::kNone},
    {'j', Length::kIntMax, Length::kNone},     {'t', Length::kPtrDiff, Length::kNone},
    {'L', Length::kLongDouble, Length::kNone},
};

Length ReadLength(const FormatText &f, CFIndex *i) noexcept {
    if (!f.has(*i)) return Length::kNone;
    for (const LengthLetter &l : kLengthLetters) {
        if (f.at(*i) != l.letter) continue;
        if (l.twice != Length::kNone && f.has(*i + 1) && f.at(*i + 1) == l.letter) {
            *i += 2;
            return l.twice;
        }
        ++*i;
        return l.once;
    }
    return Length::kNone;
}

bool IsOneOf(char c, const char *set) noexcept { return c != '\0' && std::strchr(set, c) != nullptr; }

// The argument type a conversion reads, or Unset when the pair is not accepted.
ArgType ArgTypeOf(char conversion, Length length) noexcept {
    if (IsOneOf(conversion, "diuxXo")) {
        constexpr ArgType kByLength[] = {ArgType::kInt,    ArgType::kInt,      ArgType::kInt,
                                         ArgType::kLong,   ArgType::kLongLong, ArgType::kSize,
                                         ArgType::kIntMax, ArgType::kPtrDiff,  ArgType::kUnset};
        return kByLength[static_cast<int>(length)];
    }
    if (IsOneOf(conversion, "fFeEgGaA")) {
        if (length == Length::kNone || length == Length::kLong) return ArgType::kDouble;
        return length == Length::kLongDouble ? ArgType::kLongDouble : ArgType::kUnset;
    }
    if (length != Length::kNone) return ArgType::kUnset;
    if (IsOneOf(conversion, "cC")) return ArgType::kInt;
    return IsOneOf(conversion, "sSp@") ? ArgType::kPointer : ArgType::kUnset;
}

// Parses the conversion whose '%' is at *i, leaving *i after it. False when the format is one
// this code does not accept: unknown conversion or length, a field out of range, %n, or mixed
// argument numbering.
bool ParseConversion(const FormatText &f, CFIndex *i, ArgTable &args, Conversion *out) noexcept {
    Conversion c;
    ++*i;
    long position;
    if (!ReadPosition(f, i, &position)) return false;
    for (bool more = true; more && f.has(*i);) {
        switch (f.at(*i)) {
            case '-':
                c.flags |= kFlagLeft;
                break;
            case '0':
                c.flags |= kFlagZero;
                break;
            case '+':
                c.flags |= kFlagPlus;
                break;
            case ' ':
                c.flags |= kFlagSpace;
                break;
            case '#':
                c.flags |= kFlagAlternate;
                break;
            default:
                more = false;
                continue;
        }
        ++*i;
    }
    if (f.has(*i) && (f.at(*i) == '*' || IsDigit(f.at(*i))) &&
        !ReadField(f, i, args, &c.width, &c.widthArg)) {
        return false;
    }
    if (f.has(*i) && f.at(*i) == '.') {
        ++*i;
        c.precision = 0;
        if (!ReadField(f, i, args, &c.precision, &c.precisionArg)) return false;
    }
    c.length = ReadLength(f, i);
    if (!f.has(*i) || f.at(*i) >= 0x80) return false;
    c.conversion = static_cast<char>(f.at(*i));
    ++*i;
    if (c.conversion == '%') {
        *out = c;
        return position == 0;
    }
    ArgType type = ArgTypeOf(c.conversion, c.length);
    if (type == ArgType::kUnset) return false;
    c.valueArg = args.claim(position, type, f.s.length);
    if (c.valueArg < 0) return false;
    *out = c;
    return true;
}

// ---- Output ----

class Output {
  public:
    bool failed() const noexcept { return failed_; }
    void fail() noexcept { failed_ = true; }
    size_t size() const noexcept { return units_.size(); }
    const UniChar *data() const noexcept { return units_.data(); }

    void unit(UniChar u) noexcept {
        if (!units_.push(u)) failed_ = true;
    }
    void units(const StringStorage &s, CFIndex start, CFIndex count) noexcept {
        if (s.utf16 != nullptr) {
            if (!units_.append(s.utf16 + start, static_cast<size_t>(count))) failed_ = true;
            return;
        }
        if (!units_.reserve(units_.size() + static_cast<size_t>(count))) {
            failed_ = true;
            return;
        }
        for (CFIndex k = 0; k < count; ++k) unit(s.latin1[start + k]);
    }
    // UTF-8 text from C; a byte that starts no valid sequence becomes U+FFFD.
    void utf8(const char *text, size_t n) noexcept {
        const auto *p = reinterpret_cast<const unsigned char *>(text);
        const unsigned char *end = p + n;
        while (p < end && !failed_) {
            UInt32 c;
            size_t used = cf::DecodeUtF8(p, end, &c);
            if (used == 0) {
                c = 0xFFFD;
                used = 1;
            }
            p += used;
            if (c > 0xFFFF) {
                unit(static_cast<UniChar>(0xD800 + ((c - 0x10000) >> 10)));
                unit(static_cast<UniChar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            } else {
                unit(static_cast<UniChar>(c));
            }
        }
    }
    // Pads what was written since `start` with spaces to `width` units, on the left unless `left`.
    void pad(size_t start, long width, bool left) noexcept {
        size_t written = units_.size() - start;
        if (width < 0 || static_cast<size_t>(width) <= written) return;
        for (size_t k = written; k < static_cast<size_t>(width) && !failed_; ++k) unit(' ');
        if (left || failed_) return;
        UniChar *first = units_.data() + start;
        std::rotate(first, first + written, units_.data() + units_.size());
    }

  private:
    cf::RawVector<UniChar> units_;
    bool failed_ = false;
};

// Formats one value with snprintf, through a heap buffer when the stack one is too small.
template <class T>
void AppendPrintf(Output &out, const char *format, T value) noexcept {
    char small[128];
    int n = std::snprintf(small, sizeof small, format, value);
    if (n < 0) {
        out.fail();
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.utf8(small, static_cast<size_t>(n));
        return;
    }
    cf::RawVector<char> big;
    if (!big.reserve(static_cast<size_t>(n) + 1)) {
        out.fail();
        return;
    }
    (void)std::snprintf(big.data(), static_cast<size_t>(n) + 1, format, value);
    out.utf8(big.data(), static_cast<size_t>(n));
}

// "%<flags><width>.<precision><length><conversion>" for snprintf, with the fields resolved.
void BuildDirective(char *directive, size_t size, const Conversion &c, const char *length) noexcept {
    char flags[8];
    size_t n = 0;
    if (c.flags & kFlagLeft) flags[n++] = '-';
    if (c.flags & kFlagZero) flags[n++] = '0';
    if (c.flags & kFlagPlus) flags[n++] = '+';
    if (c.flags & kFlagSpace) flags[n++] = ' ';
    if (c.flags & kFlagAlternate) flags[n++] = '#';
    flags[n] = '\0';
    char width[24] = "", precision[24] = "";
    if (c.width >= 0) (void)std::snprintf(width, sizeof width, "%ld", c.width);
    if (c.precision >= 0) (void)std::snprintf(precision, sizeof precision, ".%ld", c.precision);
    (void)std::snprintf(directive, size, "%%%s%s%s%s%c", flags, width, precision, length, c.conversion);
}

intmax_t SignedValue(const ArgValue &v, Length length) noexcept {
    switch (length) {
        case Length::kChar:
            return static_cast<signed char>(v.i);
        case Length::kShort:
            return static_cast<short>(v.i);
        case Length::kLong:
            return v.l;
        case Length::kLongLong:
            return v.ll;
        case Length::kSize:
            return static_cast<ptrdiff_t>(v.z);
        case Length::kIntMax:
            return v.j;
        case Length::kPtrDiff:
            return v.t;
        default:
            return v.i;
    }
}

uintmax_t UnsignedValue(const ArgValue &v, Length length) noexcept {
    switch (length) {
        case Length::kChar:
            return static_cast<unsigned char>(v.i);
        case Length::kShort:
            return static_cast<unsigned short>(v.i);
        case Length::kLong:
            return static_cast<unsigned long>(v.l);
        case Length::kLongLong:
            return static_cast<unsigned long long>(v.ll);
        case Length::kSize:
            return v.z;
        case Length::kIntMax:
            return static_cast<uintmax_t>(v.j);
        case Length::kPtrDiff:
            return static_cast<size_t>(v.t);
        default:
            return static_cast<unsigned>(v.i);
    }
}

void AppendObject(Output &out, const void *object, long precision) noexcept {
    CFStringRef description = object != nullptr ? CFCopyDescription(object) : CFSTR("(null)");
    if (description == nullptr) {
        out.fail();
        return;
    }
    StringStorage s = cf::StorageOf(description);
    out.units(s, 0, precision >= 0 && precision < s.length ? precision : s.length);
    CFRelease(description);
}

void AppendUtF16(Output &out, const UniChar *text, long precision) noexcept {
    if (text == nullptr) {
        out.utf8("(null)", 6);
        return;
    }
    CFIndex n = 0;
    while ((precision < 0 || n < precision) && text[n] != 0) ++n;
    out.units(StringStorage{nullptr, text, n, false}, 0, n);
}

void Render(Output &out, Conversion c, const ArgValue *values) noexcept {
    if (c.widthArg >= 0) {
        int w = values[c.widthArg].i;
        if (w < 0) c.flags |= kFlagLeft;
        c.width = w < 0 ? -static_cast<long>(w) : w;
    }
    if (c.precisionArg >= 0) c.precision = values[c.precisionArg].i < 0 ? -1 : values[c.precisionArg].i;
    if (c.width > kMaxField || c.precision > kMaxField) {
        out.fail();
        return;
    }
    if (c.conversion == '%') {
        out.unit('%');
        return;
    }
    const ArgValue &v = values[c.valueArg];
    char directive[96];
    size_t start = out.size();
    bool left = (c.flags & kFlagLeft) != 0;
    switch (c.conversion) {
        case 'd':
        case 'i':
            BuildDirective(directive, sizeof directive, c, "j");
            AppendPrintf(out, directive, SignedValue(v, c.length));
            return;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            BuildDirective(directive, sizeof directive, c, "j");
            AppendPrintf(out, directive, UnsignedValue(v, c.length));
            return;
        case 'c':
            out.unit(static_cast<unsigned char>(v.i));
            break;
        case 'C':
            out.unit(static_cast<UniChar>(v.i));
            break;
        case 's': {
            const char *text = static_cast<const char *>(v.p);
            if (text == nullptr) text = "(null)";
            size_t n = c.precision >= 0 ? strnlen(text, static_cast<size_t>(c.precision)) : std::strlen(text);
            out.utf8(text, n);
            break;
        }
        case 'S':
            AppendUtF16(out, static_cast<const UniChar *>(v.p), c.precision);
            break;
        case '@':
            AppendObject(out, v.p, c.precision);
            break;
        case 'p': {
            char text[32];
            int n = std::snprintf(text, sizeof text, "0x%jx",
                                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(v.p)));
            out.utf8(text, static_cast<size_t>(n));
            break;
        }
        default:  // floating point
            if (c.length == Length::kLongDouble) {
                BuildDirective(directive, sizeof directive, c, "L");
                AppendPrintf(out, directive, v.ld);
            } else {
                BuildDirective(directive, sizeof directive, c, "");
                AppendPrintf(out, directive, v.d);
            }
            return;
    }
    out.pad(start, c.width, left);
}

void ReadArguments(const ArgTable &args, va_list arguments, ArgValue *values) noexcept {
    for (size_t k = 0; k < args.types.size(); ++k) {
        switch (args.types[k]) {
            case ArgType::kInt:
                values[k].i = va_arg(arguments, int);
                break;
            case ArgType::kLong:
                values[k].l = va_arg(arguments, long);
                break;
            case ArgType::kLongLong:
                values[k].ll = va_arg(arguments, long long);
                break;
            case ArgType::kSize:
                values[k].z = va_arg(arguments, size_t);
                break;
            case ArgType::kIntMax:
                values[k].j = va_arg(arguments, intmax_t);
                break;
            case ArgType::kPtrDiff:
                values[k].t = va_arg(arguments, ptrdiff_t);
                break;
            case ArgType::kDouble:
                values[k].d = va_arg(arguments, double);
                break;
            case ArgType::kLongDouble:
                values[k].ld = va_arg(arguments, long double);
                break;
            case ArgType::kPointer:
                values[k].p = va_arg(arguments, const void *);
                break;
            case ArgType::kUnset:
                break;
        }
    }
}

}  // namespace

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFTypeRef, CFStringRef format,
                                                 va_list arguments) noexcept {
    if (!cf::IsType(format, cf::kTypeString)) return nullptr;
    FormatText f{cf::StorageOf(format)};

    // First pass: every conversion must parse, and every argument get one type, before any is read.
    ArgTable args;
    for (CFIndex i = 0; i < f.s.length;) {
        if (f.at(i) != '%') {
            ++i;
            continue;
        }
        Conversion c;
        if (!ParseConversion(f, &i, args, &c)) return nullptr;
    }
    for (size_t k = 0; k < args.types.size(); ++k) {
        if (args.types[k] == ArgType::kUnset) return nullptr;  // a numbered argument left out
    }
    cf::RawVector<ArgValue> values;
    if (!values.reserve(args.types.size() + 1)) return nullptr;
    va_list copy;
    va_copy(copy, arguments);
    ReadArguments(args, copy, values.data());
    va_end(copy);

    // Second pass: the same parse again, now writing.
    ArgTable again;
    Output out;
    for (CFIndex i = 0; i < f.s.length && !out.failed();) {
        CFIndex literal = i;
        while (i < f.s.length && f.at(i) != '%') ++i;
        out.units(f.s, literal, i - literal);
        if (i == f.s.length) break;
        Conversion c;
        // The first pass parsed every conversion; this one can still run out of memory for its table.
        if (!ParseConversion(f, &i, again, &c)) {
            out.fail();
            break;
        }
        Render(out, c, values.data());
    }
    if (out.failed()) return nullptr;
    return cf::CreateStringFromUnits(out.data(), out.size(), false);
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFTypeRef formatOptions, CFStringRef format,
                                     ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    CFStringRef string = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, arguments);
    va_end(arguments);
    return string;
}
