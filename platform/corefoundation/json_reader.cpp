// The JSON reader: RFC 8259 documents into property lists.
//
// Invariants:
// - strict grammar: no comments, no trailing commas, no leading zeros, whitespace only where JSON
//   allows it (space, tab, LF, CR); an optional UTF-8 byte-order mark at the start is skipped;
// - strings are strict UTF-8; escapes decode to UTF-16 units and must pair surrogates correctly;
// - no recursion: open arrays and objects wait on the TreeBuilder's stacks, at most kNestingLimit deep;
// - null has no property-list form and is refused; of duplicate keys the last one wins;
// - on any failure everything made so far is released and the caller gets null.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreFoundation/KestrinPropertyListJSON.h>

#include <cstdio>

#include "error_internal.h"
#include "number_internal.h"
#include "raw_buffer.h"
#include "string_internal.h"
#include "xml_text.h"
#include "xml_tree.h"

namespace {

using cf::xml::TreeBuilder;

// Turns JSON bytes into property-list objects with a loop over tokens. JSONReader::read keeps an
// Expect state saying what may come next, hands each token to a helper that consumes it and feeds
// the TreeBuilder, and uses the builder's depth and innermost container to pick the next state.
// The helpers share the cursor p_ and return false on failure; the first reason and its position
// are kept, and describeError later turns them into a message with a line number.
const char kOutOfMemory[] = "out of memory";

bool IsJsonSpace(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Where the bytes stop being valid UTF-8, or null when they are valid.
const unsigned char *FirstInvalidUtf8(const unsigned char *p, const unsigned char *end) noexcept {
    while (p < end) {
        UInt32 c;
        // ASCII bytes skip the decoder; for the rest, a length of zero marks an invalid sequence.
        size_t used = *p < 0x80 ? 1 : cf::DecodeUtF8(p, end, &c);
        if (used == 0) return p;
        p += used;
    }
    return nullptr;
}

// One reader serves one document: read does not reset the builder or a recorded error, so a second
// call would start from leftovers.
class JSONReader {
  public:
    // Any option other than immutable gives mutable containers, but strings become mutable only
    // for the exact containers-and-leaves value.
    explicit JSONReader(CFOptionFlags options) noexcept
        : mutableContainers_(options != kCFPropertyListImmutable),
          mutableLeaves_(options == kCFPropertyListMutableContainersAndLeaves) {}

    CFPropertyListRef read(const unsigned char *bytes, size_t length) noexcept;
    // "<reason> on line <n>" for the failure of read.
    void describeError(char *text, size_t size) const noexcept;

  private:
    // What the next token may be.
    enum class Expect { kValue, kValueOrClose, kKey, kKeyOrClose, kCommaOrClose };

    // Only the first failure is kept, so a later, more general one cannot hide it. The position is
    // p_ at the time of the call, which is why some callers move p_ back to the fault first. The
    // constant false lets callers write "step() || fail(reason)".
    bool fail(const char *reason) noexcept {
        if (error_ == nullptr) {
            error_ = reason;
            errorAt_ = p_;
        }
        return false;
    }
    void skipSpace() noexcept {
        while (p_ < end_ && IsJsonSpace(*p_)) ++p_;
    }
    bool readValue() noexcept;
    bool readString(bool key) noexcept;
    bool readEscape() noexcept;
    bool readNumber() noexcept;
    bool readLiteral() noexcept;
    bool close(unsigned char bracket) noexcept;
    bool addValue(CFTypeRef value) noexcept { return builder_.addValue(value) || fail(kOutOfMemory); }

    const unsigned char *begin_ = nullptr;
    const unsigned char *p_ = nullptr;
    const unsigned char *end_ = nullptr;
    const bool mutableContainers_;
    const bool mutableLeaves_;
    TreeBuilder builder_;
    cf::RawVector<unsigned char> scratch_;  // a string's UTF-8 after its escapes
    const char *error_ = nullptr;
    const unsigned char *errorAt_ = nullptr;
};

// At '\\': appends the escaped character to scratch_ as UTF-8.
bool JSONReader::readEscape() noexcept {
    if (end_ - p_ < 2) return fail("unterminated string");
    unsigned char c = p_[1];
    const char *simple = nullptr;
    switch (c) {
        case '"':
            simple = "\"";
            break;
        case '\\':
            simple = "\\";
            break;
        case '/':
            simple = "/";
            break;
        case 'b':
            simple = "\b";
            break;
        case 'f':
            simple = "\f";
            break;
        case 'n':
            simple = "\n";
            break;
        case 'r':
            simple = "\r";
            break;
        case 't':
            simple = "\t";
            break;
        case 'u':
            break;
        default:
            return fail("unknown escape in a string");
    }
    if (simple != nullptr) {
        p_ += 2;
        return scratch_.push(static_cast<unsigned char>(*simple)) || fail(kOutOfMemory);
    }
    auto unitAt = [this](const unsigned char *at) -> long {
        if (end_ - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
        long unit = 0;
        for (int i = 2; i < 6; ++i) {
            int h = cf::xml::HexDigit(at[i]);
            if (h < 0) return -2;
            unit = unit * 16 + h;
        }
        return unit;
    };
    long unit = unitAt(p_);
    if (unit < 0) return fail("malformed \\u escape");
    UInt32 codePoint = static_cast<UInt32>(unit);
    // A low surrogate may only come second, so one met here has no partner.
    if (unit >= 0xDC00 && unit < 0xE000) return fail("unpaired surrogate in a \\u escape");
    if (unit >= 0xD800 && unit < 0xDC00) {
        // The first escape was complete, so p_ + 6 is at most end_; if nothing follows, unitAt
        // returns -1 and the pair is refused.
        long low = unitAt(p_ + 6);
        if (low < 0xDC00 || low >= 0xE000) return fail("unpaired surrogate in a \\u escape");
        codePoint =
            0x10000 + ((static_cast<UInt32>(unit) - 0xD800) << 10) + (static_cast<UInt32>(low) - 0xDC00);
        // A pair spans twelve bytes: six are skipped here and six below.
        p_ += 6;
    }
    p_ += 6;
    unsigned char utf8[4];
    size_t n = cf::xml::EncodeUtF8(codePoint, utf8);
    return scratch_.append(utf8, n) || fail(kOutOfMemory);
}

// At '"': a key (added as one) or a string value.
bool JSONReader::readString(bool key) noexcept {
    ++p_;
    const unsigned char *start = p_;
    bool ascii = true;
    // Scans for the common case of a string without escapes, which can be built straight from the
    // input with no copy into scratch_. A control character also stops the scan and is reported by
    // the slower loop below.
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20) {
        if (*p_ >= 0x80) ascii = false;
        ++p_;
    }
    if (p_ == end_) return fail("unterminated string");
    // Keys stay immutable even when mutable leaves are asked for.
    bool mutableString = !key && mutableLeaves_;
    CFStringRef string;
    if (*p_ == '"') {
        auto n = static_cast<size_t>(p_ - start);
        string = ascii ? cf::CreateStringFromLatin1(start, n, mutableString)
                       : cf::CreateStringFromUtF8(start, n, mutableString);
        // The bytes are checked again only after a failure, to tell invalid UTF-8 from a lack of
        // memory. Moving p_ to the bad byte makes that the reported position.
        if (string == nullptr && !ascii) {
            const unsigned char *bad = FirstInvalidUtf8(start, p_);
            if (bad != nullptr) {
                p_ = bad;
                return fail("invalid UTF-8 in a string");
            }
        }
        ++p_;
    } else {
        // The buffer is reused from string to string, so it is emptied before taking the text
        // ahead of the first escape.
        scratch_.clear();
        if (!scratch_.append(start, static_cast<size_t>(p_ - start))) return fail(kOutOfMemory);
        for (;;) {
            if (p_ == end_) return fail("unterminated string");
            unsigned char c = *p_;
            if (c == '"') break;
            if (c < 0x20) return fail("control character in a string");
            if (c == '\\') {
                if (!readEscape()) return false;
                continue;
            }
            // The byte at p_ is none of the stopping characters, so the run has at least one byte
            // and the loop advances.
            const unsigned char *run = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20) ++p_;
            if (!scratch_.append(run, static_cast<size_t>(p_ - run))) return fail(kOutOfMemory);
        }
        // A bad byte found in scratch_ has no direct position in the input, so the error is placed
        // at the closing quote. The line is still right, because raw line feeds are refused inside
        // strings.
        const unsigned char *closing = p_++;
        string = cf::CreateStringFromUtF8(scratch_.data(), scratch_.size(), mutableString);
        if (string == nullptr &&
            FirstInvalidUtf8(scratch_.data(), scratch_.data() + scratch_.size()) != nullptr) {
            p_ = closing;
            return fail("invalid UTF-8 in a string");
        }
    }
    if (string == nullptr) return fail(kOutOfMemory);
    if (key) return builder_.addKey(string) || fail(kOutOfMemory);
    return addValue(string);
}

// Checks the grammar itself before anything is converted, and stops at the first byte that cannot
// continue the number. What follows is judged by read: in "[12x]" the 12 is added, then the x
// fails for want of a comma or bracket.
bool JSONReader::readNumber() noexcept {
    const unsigned char *start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return fail("malformed number");
    // A zero must stand alone before any fraction or exponent: "0", "-0" and "0.5" pass, "01" does
    // not.
    if (*p_ == '0') {
        ++p_;
        if (p_ < end_ && IsDigit(*p_)) return fail("leading zero in a number");
    } else {
        while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    // A fraction or an exponent makes the number a real whatever its value, so "1.0" and "1e2" do
    // not become integers.
    bool real = false;
    if (p_ < end_ && *p_ == '.') {
        real = true;
        ++p_;
        if (p_ == end_ || !IsDigit(*p_)) return fail("malformed number");
        while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        real = true;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !IsDigit(*p_)) return fail("malformed number");
        while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    auto n = static_cast<size_t>(p_ - start);
    if (real) {
        double d;
        if (!cf::xml::ParseReal(start, n, &d)) {
            p_ = start;
            return fail("number out of the range of a real");
        }
        return addValue(cf::CreateNumberFloat64(d));
    }
    cf::NumberValue v;
    if (!cf::xml::ParseInteger(start, n, &v)) {
        p_ = start;
        return fail("integer out of range");
    }
    return addValue(v.kind == cf::NumberKind::kUnsigned ? cf::CreateNumberUInt64(v.u)
                                                        : cf::CreateNumberSInt64(v.i));
}

bool JSONReader::readLiteral() noexcept {
    auto matches = [this](const char *word, size_t n) {
        // The remaining length is tested first so that memcmp cannot read past the end. Only the
        // prefix is matched: "truex" adds true, and read then refuses the x.
        return static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0;
    };
    if (matches("true", 4)) {
        p_ += 4;
        return addValue(kCFBooleanTrue);
    }
    if (matches("false", 5)) {
        p_ += 5;
        return addValue(kCFBooleanFalse);
    }
    if (matches("null", 4)) return fail("null has no property-list form");
    return fail("unexpected character");
}

// At the start of a value (not a key).
bool JSONReader::readValue() noexcept {
    unsigned char c = *p_;
    if (c == '{' || c == '[') {
        // Tested before opening, so kNestingLimit containers may be open at once and the next one
        // is refused.
        if (builder_.depth() >= cf::xml::kNestingLimit) return fail("nesting deeper than 512 levels");
        ++p_;
        // Opening only pushes the container; its contents are read by later rounds of the loop in
        // read.
        return builder_.open(c == '{') || fail(kOutOfMemory);
    }
    if (c == '"') return readString(false);
    if (c == '-' || IsDigit(c)) return readNumber();
    return readLiteral();
}

bool JSONReader::close(unsigned char bracket) noexcept {
    // The innermost open container decides which bracket fits, so "[1}" fails here. The callers
    // reach this only with a container open.
    if (bracket != (builder_.inDictionary() ? '}' : ']')) return fail("mismatched bracket");
    ++p_;
    const char *failure = cf::xml::CloseFailure(builder_.close(mutableContainers_));
    return failure == nullptr || fail(failure);
}

CFPropertyListRef JSONReader::read(const unsigned char *bytes, size_t length) noexcept {
    begin_ = p_ = bytes;
    end_ = bytes + length;
    // begin_ moves past the mark as well, so line counting starts at the text proper.
    if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) begin_ = p_ = bytes + 3;
    Expect expect = Expect::kValue;
    for (;;) {
        skipSpace();
        // Depth zero after a value means the document is complete. This must come before the
        // general end check, because here the end of input is success and elsewhere it is a
        // failure.
        if (expect == Expect::kCommaOrClose && builder_.depth() == 0) {
            if (p_ == end_) return builder_.take();
            (void)fail("text after the value");
            return nullptr;
        }
        if (p_ == end_) {
            (void)fail("unexpected end of document");
            return nullptr;
        }
        unsigned char c = *p_;
        bool ok;
        switch (expect) {
            // Only directly after '[' may ']' stand in place of a value. After a comma the state
            // is kValue, so in "[1,]" the bracket reaches readLiteral and is refused.
            case Expect::kValueOrClose:
                if (c == ']') {
                    ok = close(c);
                    expect = Expect::kCommaOrClose;
                    break;
                }
                [[fallthrough]];
            case Expect::kValue:
                ok = readValue();
                // Chosen from c, since readValue has already moved p_ past the token.
                expect = c == '{'   ? Expect::kKeyOrClose
                         : c == '[' ? Expect::kValueOrClose
                                    : Expect::kCommaOrClose;
                break;
            // The same split for objects: '}' is accepted right after '{', while after a comma
            // kKey demands a string.
            case Expect::kKeyOrClose:
                if (c == '}') {
                    ok = close(c);
                    expect = Expect::kCommaOrClose;
                    break;
                }
                [[fallthrough]];
            case Expect::kKey:
                ok = c == '"' ? readString(true) : fail("expected a string key");
                skipSpace();
                if (ok && (p_ == end_ || *p_ != ':')) ok = fail("expected ':' after a key");
                if (ok) ++p_;
                expect = Expect::kValue;
                break;
            case Expect::kCommaOrClose:
                if (c == ',') {
                    ++p_;
                    ok = true;
                    // The comma itself does not say what follows; the innermost container does, a
                    // key in an object and a value in an array.
                    expect = builder_.inDictionary() ? Expect::kKey : Expect::kValue;
                } else if (c == '}' || c == ']') {
                    // The state stays at kCommaOrClose, so a run such as "]]}" closes one level
                    // per round until the depth test above ends the document.
                    ok = close(c);
                } else {
                    ok = fail("expected ',' or a closing bracket");
                }
                break;
        }
        if (!ok) return nullptr;
    }
}

void JSONReader::describeError(char *text, size_t size) const noexcept {
    size_t line = 1;
    if (errorAt_ != nullptr) {
        for (const unsigned char *c = begin_; c < errorAt_ && c < end_; ++c) {
            if (*c == '\n') ++line;
        }
    }
    (void)std::snprintf(text, size, "%s on line %zu", error_ != nullptr ? error_ : kOutOfMemory, line);
}

}  // namespace

CFPropertyListRef KestrinPropertyListCreateWithJSONData(CFAllocatorRef, CFDataRef data, CFOptionFlags options,
                                                        CFErrorRef *error) noexcept {
    // Cleared first, so a successful call leaves null here and not an old value.
    if (error != nullptr) *error = nullptr;
    if (!cf::IsType(data, cf::kTypeData)) {
        cf::ReportError(error, kCFPropertyListReadCorruptError, "no JSON data on line 1");
        return nullptr;
    }
    JSONReader reader(options);
    CFPropertyListRef plist = reader.read(CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)));
    // The message is built only when the caller asked for it, and the caller then owns the error.
    if (plist == nullptr && error != nullptr) {
        char text[160];
        reader.describeError(text, sizeof text);
        *error = cf::CreateErrorWithDescription(kCFPropertyListReadCorruptError, text);
    }
    return plist;
}
