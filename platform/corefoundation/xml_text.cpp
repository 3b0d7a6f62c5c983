// Text forms of integers, reals, dates and data in XML property lists.
#include "xml_text.h"

#include "civil_calendar.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace cf::xml {
namespace {

// Half-open byte range borrowed from the caller's text. The three parsers first trim their input
// into one and read only inside it, so nothing here needs a terminating NUL.
struct Span {
    const unsigned char *begin;
    const unsigned char *end;
    size_t size() const noexcept { return static_cast<size_t>(end - begin); }
};

Span Trimmed(const unsigned char *text, size_t length) noexcept {
    // Text that is all whitespace, or empty, ends with begin equal to end, which each parser
    // refuses.
    Span s{text, text + length};
    while (s.begin < s.end && IsSpace(*s.begin)) ++s.begin;
    while (s.end > s.begin && IsSpace(s.end[-1])) --s.end;
    return s;
}

// ASCII case-insensitive comparison with a lower-case word.
bool EqualsWord(Span s, const char *word) noexcept {
    size_t i = 0;
    for (; word[i] != '\0'; ++i) {
        // The end test comes before the read, so text shorter than the word fails without reading
        // past it. Setting bit 0x20 folds case; since the words hold only letters, just the two
        // cases of a letter can match.
        if (s.begin + i == s.end || (s.begin[i] | 0x20) != static_cast<unsigned char>(word[i])) return false;
    }
    // Text longer than the word fails here: "nano" matches all of "nan" but has a byte left.
    return s.begin + i == s.end;
}

// 2001-01-01, the reference date of absolute times, in days since 1970-01-01.
constexpr int64_t kReferenceDay = 11323;
// First and last second that the date format can carry, as absolute times.
constexpr int64_t kFirstDay = -719162;  // 0001-01-01
constexpr int64_t kLastDay = 2932896;   // 9999-12-31
// Ties the hand-written day numbers to the calendar functions, so a change to either stops the
// build.
static_assert(cf::DaysFromCivil(1, 1, 1) == kFirstDay && cf::DaysFromCivil(9999, 12, 31) == kLastDay &&
              cf::DaysFromCivil(2001, 1, 1) == kReferenceDay);
constexpr double kFirstSecond = static_cast<double>((kFirstDay - kReferenceDay) * kSecondsPerDay);
// The + 1 reaches midnight after the last day and the - 1 steps back to 23:59:59. Both bounds are
// whole numbers far below 2^53, so the doubles are exact.
constexpr double kLastSecond = static_cast<double>((kLastDay - kReferenceDay + 1) * kSecondsPerDay - 1);

bool IsLeapYear(unsigned year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, because it indexes the table unchecked.
unsigned DaysInMonth(unsigned year, unsigned month) noexcept {
    static const unsigned char kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads `count` decimal digits at text; false when any is not a digit.
bool ReadDigits(const unsigned char *text, size_t count, unsigned *value) noexcept {
    // With at most four digits per call the value cannot overflow. *value is written only on
    // success.
    unsigned v = 0;
    for (size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

// Fills from the right, so short values get leading zeros (7 in two places gives "07") and digits
// beyond count are dropped.
void PutDigits(char *out, unsigned value, int count) noexcept {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Base64 alphabet values; 64 marks '=', 65 whitespace, 255 anything else.
constexpr unsigned char kPad = 64, kWhite = 65, kBad = 255;
struct Base64Table {
    unsigned char value[256];
    // Every entry starts as kBad and the accepted characters then overwrite theirs. Alphabet
    // values stay below 64, which lets the decoder tell data from markers with one comparison.
    constexpr Base64Table() : value() {
        for (unsigned char &v : value) v = kBad;
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (unsigned char i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;
        value[Ascii('=')] = kPad;
        value[Ascii(' ')] = value[Ascii('\t')] = value[Ascii('\n')] = value[Ascii('\r')] = kWhite;
    }
};
constexpr Base64Table kBase64;
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool ParseInteger(const unsigned char *text, size_t length, NumberValue *out) noexcept {
    Span s = Trimmed(text, length);
    bool negative = false;
    // Takes at most one sign; a second one is then refused as a non-digit.
    if (s.begin < s.end && (*s.begin == '+' || *s.begin == '-')) negative = *s.begin++ == '-';
    uint64_t magnitude = 0;
    // Needs a digit after the prefix: a bare "0x" goes to the decimal branch and fails at the x.
    if (s.size() > 2 && s.begin[0] == '0' && (s.begin[1] | 0x20) == 'x') {
        s.begin += 2;
        for (const unsigned char *p = s.begin; p < s.end; ++p) {
            int digit = HexDigit(*p);
            // The top four bits must be clear before the shift, or they would be lost. Leading
            // zeros therefore cost nothing, while a 17th significant digit is refused.
            if (digit < 0 || magnitude > (UINT64_MAX >> 4)) return false;
            magnitude = magnitude << 4 | static_cast<unsigned>(digit);
        }
    } else {
        if (s.begin == s.end) return false;
        for (const unsigned char *p = s.begin; p < s.end; ++p) {
            // A byte below '0' wraps to a large unsigned value, so the single test for digit > 9
            // catches both sides.
            unsigned digit = *p - static_cast<unsigned>('0');
            // Tests before multiplying. After 1844674407370955161 a 5 still fits and gives 2^64-1,
            // but a 6 lowers the limit to ...160 and fails.
            if (digit > 9 || magnitude > (UINT64_MAX - digit) / 10) return false;
            magnitude = magnitude * 10 + digit;
        }
    }
    if (negative) {
        // The negative range reaches one further than the positive, so 2^63 is accepted here.
        // Negating in unsigned arithmetic avoids the overflow that negating it as a signed value
        // would cause.
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        *out = {NumberKind::kSigned, static_cast<int64_t>(0 - magnitude), 0, 0};
    } else if (magnitude > static_cast<uint64_t>(INT64_MAX)) {
        *out = {NumberKind::kUnsigned, 0, magnitude, 0};
    } else {
        *out = {NumberKind::kSigned, static_cast<int64_t>(magnitude), 0, 0};
    }
    return true;
}

bool ParseReal(const unsigned char *text, size_t length, double *out) noexcept {
    Span s = Trimmed(text, length);
    bool negative = false;
    // The sign is taken here because from_chars does not accept '+'. It is applied at the end, so
    // "-0" yields negative zero and "-inf" works as well.
    if (s.begin < s.end && (*s.begin == '+' || *s.begin == '-')) negative = *s.begin++ == '-';
    double value;
    if (EqualsWord(s, "nan")) {
        value = std::nan("");
    } else if (EqualsWord(s, "inf") || EqualsWord(s, "infinity")) {
        value = HUGE_VAL;
    } else {
        // from_chars would also read "nan(...)", "inf" and a second sign; only digits or '.' may lead.
        if (s.begin == s.end || !((*s.begin >= '0' && *s.begin <= '9') || *s.begin == '.')) return false;
        const char *first = reinterpret_cast<const char *>(s.begin);
        const char *last = reinterpret_cast<const char *>(s.end);
        std::from_chars_result r = std::from_chars(first, last, value, std::chars_format::general);
        // The pointer test refuses leftovers: "1.5x" stops at the x, and "0x10" stops after the 0.
        if (r.ec != std::errc() || r.ptr != last) return false;
    }
    *out = negative ? -value : value;
    return true;
}

bool ParseDate(const unsigned char *text, size_t length, double *absoluteTime) noexcept {
    Span s = Trimmed(text, length);
    const unsigned char *t = s.begin;
    unsigned year, month, day, hour, minute, second;
    // The length is tested first, since the fixed positions up to t[19] are read without further
    // checks.
    if (s.size() != kDateTextLength || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':' || t[19] != 'Z') {
        return false;
    }
    if (!ReadDigits(t, 4, &year) || !ReadDigits(t + 5, 2, &month) || !ReadDigits(t + 8, 2, &day) ||
        !ReadDigits(t + 11, 2, &hour) || !ReadDigits(t + 14, 2, &minute) || !ReadDigits(t + 17, 2, &second)) {
        return false;
    }
    // The month range is tested before DaysInMonth uses it. 2023-02-29 fails here, while
    // 2024-02-29 passes.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return false;
    }
    // Days before 2001 are negative, while the time of day always adds forward.
    // 2001-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401.
    int64_t days = cf::DaysFromCivil(year, month, day) - kReferenceDay;
    *absoluteTime = static_cast<double>(days * kSecondsPerDay + hour * 3600 + minute * 60 + second);
    return true;
}

bool FormatDate(double absoluteTime, char (&out)[kDateTextLength]) noexcept {
    // Floors rather than truncates, so -0.5 becomes -1, the last second of 2000, and not the first
    // of 2001.
    double floored = std::floor(absoluteTime);
    // Must precede the cast, because converting an out-of-range double to an integer is undefined.
    // It also keeps the year within four digits.
    if (!(floored >= kFirstSecond && floored <= kLastSecond)) return false;  // NaN fails too
    auto seconds = static_cast<int64_t>(floored);
    const cf::DayAndSecond split = cf::SplitSeconds(seconds);
    const unsigned secondOfDay = split.second;
    // The split day counts from 2001, so the reference day is added to get the 1970-based count
    // that the calendar function takes.
    cf::CivilDay civil = cf::CivilFromDays(split.day + kReferenceDay);
    PutDigits(out, static_cast<unsigned>(civil.year), 4);
    out[4] = '-';
    PutDigits(out + 5, civil.month, 2);
    out[7] = '-';
    PutDigits(out + 8, civil.day, 2);
    out[10] = 'T';
    PutDigits(out + 11, secondOfDay / 3600, 2);
    out[13] = ':';
    // For second 3661 of the day, 3661 / 60 is 61 and % 60 leaves minute 1, giving 01:01:01.
    PutDigits(out + 14, secondOfDay / 60 % 60, 2);
    out[16] = ':';
    PutDigits(out + 17, secondOfDay % 60, 2);
    out[19] = 'Z';
    // All 20 characters are filled and no NUL follows them.
    return true;
}

// The caller provides Base64Length(n) bytes at out; no terminator is written, and n of 0 writes
// nothing.
void EncodeBase64(const unsigned char *bytes, size_t n, unsigned char *out) noexcept {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes from the top: "Man" becomes
        // "TWFu".
        uint32_t v =
            static_cast<uint32_t>(bytes[i]) << 16 | static_cast<uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
        out[0] = kBase64Alphabet[v >> 18];
        out[1] = kBase64Alphabet[(v >> 12) & 63];
        out[2] = kBase64Alphabet[(v >> 6) & 63];
        out[3] = kBase64Alphabet[v & 63];
        out += 4;
    }
    // One or two bytes remain, and the missing ones count as zero bits: "M" becomes "TQ==" and
    // "Ma" becomes "TWE=".
    if (i < n) {
        uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        out[0] = kBase64Alphabet[v >> 18];
        out[1] = kBase64Alphabet[(v >> 12) & 63];
        out[2] = i + 1 < n ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

Base64Result DecodeBase64(const unsigned char *text, size_t length, unsigned char **bytes,
                          size_t *decodedLength) noexcept {
    // At most length / 4 groups, each of three bytes; shorter text decodes to nothing.
    unsigned char *buffer = nullptr;
    // Fewer than four characters cannot complete a group, so the null buffer is never written to.
    if (length >= 4) {
        // Each completed group uses four characters and stores at most three bytes, so the writes
        // below need no bounds check. Whitespace only leaves room unused.
        buffer = static_cast<unsigned char *>(std::malloc(length / 4 * 3));
        if (buffer == nullptr) return Base64Result::kOutOfMemory;
    }
    size_t n = 0;
    uint32_t group = 0;
    unsigned inGroup = 0;  // characters of the current group, padding included
    unsigned padding = 0;  // '=' in the current group
    bool done = false;     // a padded group ended the data: only whitespace may follow
    bool malformed = false;
    for (size_t i = 0; i < length && !malformed; ++i) {
        unsigned char v = kBase64.value[text[i]];
        if (v == kWhite) continue;
        // Refuses anything after a padded group, unknown characters, data after '=' as in "TQ=x",
        // and '=' before two data characters, which would leave under eight bits for a byte.
        if (done || v == kBad || (v < 64 && padding != 0) || (v == kPad && inGroup < 2)) {
            malformed = true;
        } else if (v < 64) {
            group = group << 6 | v;
            if (++inGroup == 4) {
                buffer[n] = static_cast<unsigned char>(group >> 16);
                buffer[n + 1] = static_cast<unsigned char>(group >> 8);
                buffer[n + 2] = static_cast<unsigned char>(group);
                n += 3;
                inGroup = 0;
                group = 0;
            }
        } else {
            ++padding;
            if (++inGroup == 4) {
                // Moves the data bits to where a full group has them. "TQ==" has collected 19 << 6
                // | 16 = 1232; shifted by 12, its top byte is 77, 'M'.
                group <<= 6 * padding;
                buffer[n++] = static_cast<unsigned char>(group >> 16);
                // One '=' means two bytes and two mean one; bits below the last whole byte are
                // dropped.
                if (padding == 1) buffer[n++] = static_cast<unsigned char>(group >> 8);
                done = true;
            }
        }
    }
    // A padded group leaves inGroup at 4, so done is what separates it from a group cut short.
    if (malformed || (inGroup != 0 && !done)) {
        std::free(buffer);
        return Base64Result::kMalformed;
    }
    // Whitespace alone can be long enough to allocate a buffer yet decode to nothing; freeing it
    // keeps the promise of null for zero length.
    if (n == 0) {
        std::free(buffer);
        buffer = nullptr;
    }
    *bytes = buffer;
    *decodedLength = n;
    return Base64Result::kOk;
}

}  // namespace cf::xml
