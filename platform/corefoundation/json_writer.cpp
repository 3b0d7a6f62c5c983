// The JSON writer: property lists as compact RFC 8259 documents, in one pass over the object tree
// (no recursion), straight into the buffer that becomes the CFData.
//
// Invariants:
// - what JSON cannot carry is refused with a reason, never dropped or altered: dates, data, reals
//   that are not finite, strings with an unpaired surrogate, objects that are no property list;
// - every written value reads back as the same value: a real always carries a '.' or an exponent,
//   so it reads back as a real, and in the shortest form that reads back bit for bit;
// - dictionary keys come out in code-point order, so equal objects give equal documents.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreFoundation/KestrinPropertyListJSON.h>

#include <charconv>
#include <cmath>

#include "data_internal.h"
#include "error_internal.h"
#include "number_internal.h"
#include "raw_buffer.h"
#include "string_internal.h"
#include "xml_text.h"
#include "xml_tree.h"

namespace {

using cf::xml::TreeWalker;

const char kOutOfMemory[] = "out of memory";
const char kHexDigits[] = "0123456789abcdef";

class JSONWriter {
  public:
    CFDataRef write(CFPropertyListRef plist) noexcept;
    const char *reason() const noexcept { return reason_; }

  private:
    bool fail(const char *reason) noexcept {
        if (reason_ == nullptr) reason_ = reason;
        return false;
    }
    bool string(CFStringRef string) noexcept;
    bool number(CFNumberRef number) noexcept;
    bool leaf(CFTypeRef value) noexcept;
    // A comma before every value but the first of its container.
    bool separate(size_t depth) noexcept;

    cf::ByteBuffer out_;
    cf::RawVector<unsigned char> started_;  // per open container: whether a value was written in it
    const char *reason_ = nullptr;
};

unsigned char *PutEscapedUnit(unsigned char *at, unsigned c) noexcept {
    *at++ = '\\';
    switch (c) {
        case '"':
            *at++ = '"';
            return at;
        case '\\':
            *at++ = '\\';
            return at;
        case '\n':
            *at++ = 'n';
            return at;
        case '\r':
            *at++ = 'r';
            return at;
        case '\t':
            *at++ = 't';
            return at;
        case '\b':
            *at++ = 'b';
            return at;
        case '\f':
            *at++ = 'f';
            return at;
        default:
            break;
    }
    *at++ = 'u';
    *at++ = '0';
    *at++ = '0';
    *at++ = static_cast<unsigned char>(kHexDigits[c >> 4]);
    *at++ = static_cast<unsigned char>(kHexDigits[c & 0xF]);
    return at;
}

// Bytes that each unit below 0x80 takes in a JSON string: itself, a two-character escape or \u00XX.
struct EscapeTable {
    unsigned char length[0x80];
    constexpr EscapeTable() : length() {
        for (unsigned c = 0; c < 0x80; ++c) length[c] = c < 0x20 ? 6 : 1;
        const char twoCharacter[] = "\"\\\n\r\t\b\f";
        for (char c : twoCharacter) {
            if (c != '\0') length[static_cast<unsigned char>(c)] = 2;
        }
    }
};
constexpr EscapeTable kEscape;

bool JSONWriter::string(CFStringRef string) noexcept {
    cf::StringStorage s = cf::StorageOf(string);
    auto length = static_cast<size_t>(s.length);
    // Measured first, so that the output grows by what the string takes and no more. A size never
    // exceeds six bytes a unit, so it cannot overflow.
    size_t size = cf::EscapedUtf8Size(s, kEscape.length, false);
    if (size == cf::kUnwritable) return fail("a string with an unpaired surrogate cannot be written as JSON");
    if (!out_.ensure(size + 2)) return fail(kOutOfMemory);
    unsigned char *at = out_.tail();
    *at++ = '"';
    for (size_t i = 0; i < length; ++i) {
        UInt32 c = s.latin1 != nullptr ? s.latin1[i] : s.utf16[i];
        if (c < 0x80) {
            if (kEscape.length[c] != 1) {
                at = PutEscapedUnit(at, c);
            } else {
                *at++ = static_cast<unsigned char>(c);
            }
            continue;
        }
        if (c >= 0xD800 && c < 0xE000) c = 0x10000 + ((c - 0xD800) << 10) + (s.utf16[++i] - 0xDC00u);
        at += cf::xml::EncodeUtF8(c, at);
    }
    *at++ = '"';
    out_.commit(static_cast<size_t>(at - out_.tail()));
    return true;
}

bool JSONWriter::number(CFNumberRef number) noexcept {
    cf::NumberValue v = cf::ValueOf(number);
    char text[cf::kShortestDoubleSize + 2];
    size_t n;
    if (v.kind == cf::NumberKind::kFloat) {
        if (!std::isfinite(v.d))
            return fail("a real that is not finite (nan, infinity) cannot be written as JSON");
        char shortest[cf::kShortestDoubleSize];
        cf::FormatShortestDouble(v.d, shortest);
        n = std::strlen(shortest);
        std::memcpy(text, shortest, n);
        // "2" would read back as an integer.
        if (std::strpbrk(shortest, ".e") == nullptr) {
            std::memcpy(text + n, ".0", 2);
            n += 2;
        }
    } else {
        std::to_chars_result r = v.kind == cf::NumberKind::kSigned
                                     ? std::to_chars(text, text + sizeof text, v.i)
                                     : std::to_chars(text, text + sizeof text, v.u);
        n = static_cast<size_t>(r.ptr - text);
    }
    out_.put(text, n);
    return true;
}

bool JSONWriter::leaf(CFTypeRef value) noexcept {
    switch (value != nullptr ? cf::TypeOf(value) : cf::kTypeNone) {
        case cf::kTypeString:
            return string(static_cast<CFStringRef>(value));
        case cf::kTypeNumber:
            return number(static_cast<CFNumberRef>(value));
        case cf::kTypeBoolean:
            out_.put(CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false");
            return true;
        case cf::kTypeDate:
            return fail("a date cannot be written as JSON");
        case cf::kTypeData:
            return fail("data cannot be written as JSON");
        default:
            return fail("an object that is no property list cannot be written as JSON");
    }
}

bool JSONWriter::separate(size_t depth) noexcept {
    if (depth == 0) return true;
    unsigned char &started = started_[depth - 1];
    if (started != 0) out_.put(',');
    started = 1;
    return true;
}

CFDataRef JSONWriter::write(CFPropertyListRef plist) noexcept {
    TreeWalker walk(plist, true);
    for (;;) {
        TreeWalker::Node node = walk.next();
        if (node.step == TreeWalker::Step::kDone) break;
        if (node.step == TreeWalker::Step::kRefused) {
            (void)fail(
                "a dictionary key that is not a string, or nesting deeper than 512 levels, cannot be "
                "written as JSON");
            return nullptr;
        }
        if (node.step == TreeWalker::Step::kClose) {
            out_.put(node.dictionary ? '}' : ']');
            started_.pop();
            continue;
        }
        (void)separate(node.depth);
        if (node.key != nullptr) {
            if (!string(node.key)) return nullptr;
            out_.put(':');
        }
        switch (node.step) {
            case TreeWalker::Step::kLeaf:
                if (!leaf(node.value)) return nullptr;
                break;
            case TreeWalker::Step::kEmpty:
                out_.put(node.dictionary ? "{}" : "[]");
                break;
            case TreeWalker::Step::kOpen:
                out_.put(node.dictionary ? '{' : '[');
                if (!started_.push(0)) {
                    (void)fail(kOutOfMemory);
                    return nullptr;
                }
                break;
            default:
                break;
        }
    }
    if (out_.failed()) {
        (void)fail(kOutOfMemory);
        return nullptr;
    }
    size_t size = out_.size();
    return cf::CreateDataTakingBuffer(out_.take(), size, false);
}

}  // namespace

CFDataRef KestrinPropertyListCreateJSONData(CFAllocatorRef, CFPropertyListRef propertyList, CFOptionFlags,
                                            CFErrorRef *error) noexcept {
    if (error != nullptr) *error = nullptr;
    JSONWriter writer;
    CFDataRef data = writer.write(propertyList);
    if (data == nullptr) {
        cf::ReportError(error, kCFPropertyListWriteStreamError,
                        writer.reason() != nullptr ? writer.reason() : kOutOfMemory);
    }
    return data;
}
