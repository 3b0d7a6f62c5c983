// The XML property-list writer: one pass over the object tree (no recursion), straight into the
// buffer that becomes the CFData.
//
// Invariants:
// - the document is written whole or not at all: any object that is no property list, any string
//   that XML 1.0 cannot carry and any date outside years 0001..9999 gives null;
// - dictionary keys come out in code-point order, so equal objects give equal documents;
// - every real reads back bit for bit, and text reads back unchanged (CR goes out as &#13;).
#include <CoreFoundation/CoreFoundation.h>

#include <charconv>

#include "data_internal.h"
#include "number_internal.h"
#include "raw_buffer.h"
#include "string_internal.h"
#include "xml_text.h"
#include "xml_tree.h"

namespace {

using cf::xml::TreeWalker;

constexpr char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr char kFooter[] = "</plist>\n";

// Base64 characters per line of a <data> element.
constexpr size_t kBase64LineLength = 76;

// Bytes that an ASCII character takes in element text; 0 for characters XML 1.0 cannot carry.
struct EscapeTable {
    unsigned char length[128];
    constexpr EscapeTable() : length() {
        for (unsigned c = 0x20; c < 128; ++c) length[c] = 1;
        length['\t'] = length['\n'] = 1;
        length['\r'] = 5;  // &#13;
        length['&'] = 5;   // &amp;
        length['<'] = 4;   // &lt;
        length['>'] = 4;   // &gt;
    }
};
constexpr EscapeTable kEscape;

class XMLWriter {
  public:
    CFDataRef write(CFPropertyListRef plist) noexcept;

  private:
    // Room for n more bytes at the end of the output, growing it geometrically; null when memory
    // runs out.
    unsigned char *room(size_t n) noexcept {
        if (n > reserved_ - out_.size()) {
            if (n > SIZE_MAX / 2 - out_.size() || !out_.ensure(out_.size() + n)) return nullptr;
            reserved_ = 2 * out_.size() + n;
        }
        return out_.tail();
    }
    bool put(const void *bytes, size_t n) noexcept {
        unsigned char *at = room(n);
        if (at == nullptr) return false;
        std::memcpy(at, bytes, n);
        out_.commit(n);
        return true;
    }
    template <size_t N>
    bool put(const char (&literal)[N]) noexcept {
        return put(literal, N - 1);
    }
    bool indent(size_t depth) noexcept;
    bool element(size_t depth, const char *open, size_t openLength, const char *text, size_t textLength,
                 const char *close, size_t closeLength) noexcept;
    bool escapedText(CFStringRef string) noexcept;
    bool textElement(size_t depth, const char *name, CFStringRef string) noexcept;
    bool number(size_t depth, CFNumberRef number) noexcept;
    bool date(size_t depth, CFDateRef date) noexcept;
    bool data(size_t depth, CFDataRef data) noexcept;
    bool leaf(const TreeWalker::Node &node) noexcept;
    bool container(const TreeWalker::Node &node) noexcept;

    cf::ByteBuffer out_;
    size_t reserved_ = 0;  // out_ has room for at least this many bytes
};

bool XMLWriter::indent(size_t depth) noexcept {
    unsigned char *at = room(depth);
    if (at == nullptr) return false;
    std::memset(at, '\t', depth);
    out_.commit(depth);
    return true;
}

// A whole line "<open>text<close>\n" at depth.
bool XMLWriter::element(size_t depth, const char *open, size_t openLength, const char *text,
                        size_t textLength, const char *close, size_t closeLength) noexcept {
    size_t n = depth + openLength + textLength + closeLength + 1;
    unsigned char *at = room(n);
    if (at == nullptr) return false;
    std::memset(at, '\t', depth);
    at += depth;
    std::memcpy(at, open, openLength);
    at += openLength;
    std::memcpy(at, text, textLength);
    at += textLength;
    std::memcpy(at, close, closeLength);
    at[closeLength] = '\n';
    out_.commit(n);
    return true;
}

// The string as UTF-8 element text: & < > and CR escaped. False for characters XML 1.0 cannot
// carry (controls other than tab, LF and CR; U+FFFE, U+FFFF; unpaired surrogates).
bool XMLWriter::escapedText(CFStringRef string) noexcept {
    cf::StringStorage s = cf::storageOf(string);
    auto length = static_cast<size_t>(s.length);
    // First pass: the exact size, and whether anything needs more than a copy.
    size_t size = 0;
    if (s.latin1 != nullptr) {
        for (size_t i = 0; i < length; ++i) {
            unsigned c = s.latin1[i];
            if (c >= 0x80) {
                size += 2;
            } else if (kEscape.length[c] == 0) {
                return false;
            } else {
                size += kEscape.length[c];
            }
        }
        if (size == length) return put(s.latin1, length);
    } else {
        for (size_t i = 0; i < length; ++i) {
            unsigned u = s.utf16[i];
            if (u < 0x80) {
                if (kEscape.length[u] == 0) return false;
                size += kEscape.length[u];
            } else if (u < 0x800) {
                size += 2;
            } else if (u >= 0xD800 && u < 0xDC00) {
                if (i + 1 == length || s.utf16[i + 1] < 0xDC00 || s.utf16[i + 1] >= 0xE000) return false;
                size += 4;
                ++i;
            } else if ((u >= 0xDC00 && u < 0xE000) || u >= 0xFFFE) {
                return false;
            } else {
                size += 3;
            }
        }
    }
    unsigned char *at = room(size);
    if (at == nullptr) return false;
    unsigned char *const start = at;
    for (size_t i = 0; i < length; ++i) {
        unsigned u = s.latin1 != nullptr ? s.latin1[i] : s.utf16[i];
        if (u < 0x80) {
            switch (u) {
                case '&':
                    std::memcpy(at, "&amp;", 5);
                    at += 5;
                    break;
                case '<':
                    std::memcpy(at, "&lt;", 4);
                    at += 4;
                    break;
                case '>':
                    std::memcpy(at, "&gt;", 4);
                    at += 4;
                    break;
                case '\r':
                    std::memcpy(at, "&#13;", 5);
                    at += 5;
                    break;
                default:
                    *at++ = static_cast<unsigned char>(u);
            }
        } else if (u < 0x800) {
            *at++ = static_cast<unsigned char>(0xC0 | u >> 6);
            *at++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u < 0xDC00) {
            unsigned cp = 0x10000 + ((u - 0xD800) << 10) + (s.utf16[++i] - 0xDC00u);
            *at++ = static_cast<unsigned char>(0xF0 | cp >> 18);
            *at++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            *at++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            *at++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        } else {
            *at++ = static_cast<unsigned char>(0xE0 | u >> 12);
            *at++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
            *at++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
        }
    }
    out_.commit(static_cast<size_t>(at - start));
    return true;
}

bool XMLWriter::textElement(size_t depth, const char *name, CFStringRef string) noexcept {
    size_t nameLength = std::strlen(name);
    char open[16], close[16];
    open[0] = close[0] = '<';
    close[1] = '/';
    std::memcpy(open + 1, name, nameLength);
    std::memcpy(close + 2, name, nameLength);
    open[nameLength + 1] = close[nameLength + 2] = '>';
    close[nameLength + 3] = '\n';
    return indent(depth) && put(open, nameLength + 2) && escapedText(string) && put(close, nameLength + 4);
}

bool XMLWriter::number(size_t depth, CFNumberRef number) noexcept {
    cf::NumberValue v = cf::valueOf(number);
    char text[cf::kShortestDoubleSize];
    size_t length;
    if (v.kind == cf::NumberKind::Float) {
        cf::formatShortestDouble(v.d, text);
        length = std::strlen(text);
        return element(depth, "<real>", 6, text, length, "</real>", 7);
    }
    std::to_chars_result r = v.kind == cf::NumberKind::Signed ? std::to_chars(text, text + sizeof text, v.i)
                                                              : std::to_chars(text, text + sizeof text, v.u);
    length = static_cast<size_t>(r.ptr - text);
    return element(depth, "<integer>", 9, text, length, "</integer>", 10);
}

bool XMLWriter::date(size_t depth, CFDateRef date) noexcept {
    char text[cf::xml::kDateTextLength];
    if (!cf::xml::formatDate(CFDateGetAbsoluteTime(date), text)) return false;
    return element(depth, "<date>", 6, text, sizeof text, "</date>", 7);
}

// <data>, then the base64 in lines of kBase64LineLength at the element's own indentation, then
// </data>; empty data as <data></data>.
bool XMLWriter::data(size_t depth, CFDataRef data) noexcept {
    auto n = static_cast<size_t>(CFDataGetLength(data));
    const UInt8 *bytes = CFDataGetBytePtr(data);
    if (n == 0) return element(depth, "<data>", 6, "", 0, "</data>", 7);
    constexpr size_t kBytesPerLine = kBase64LineLength / 4 * 3;
    size_t lines = (n + kBytesPerLine - 1) / kBytesPerLine;
    if (lines > (SIZE_MAX / 2 - 64) / (depth + 1 + kBase64LineLength)) return false;
    size_t size = cf::xml::base64Length(n) + lines * (depth + 1) + 2 * depth + 15;
    unsigned char *at = room(size);
    if (at == nullptr) return false;
    unsigned char *const start = at;
    std::memset(at, '\t', depth);
    std::memcpy(at + depth, "<data>\n", 7);
    at += depth + 7;
    for (size_t done = 0; done < n; done += kBytesPerLine) {
        size_t chunk = n - done < kBytesPerLine ? n - done : kBytesPerLine;
        std::memset(at, '\t', depth);
        at += depth;
        cf::xml::encodeBase64(bytes + done, chunk, at);
        at += cf::xml::base64Length(chunk);
        *at++ = '\n';
    }
    std::memset(at, '\t', depth);
    std::memcpy(at + depth, "</data>\n", 8);
    at += depth + 8;
    out_.commit(static_cast<size_t>(at - start));
    return true;
}

bool XMLWriter::leaf(const TreeWalker::Node &node) noexcept {
    switch (node.value != nullptr ? cf::typeOf(node.value) : cf::kTypeNone) {
        case cf::kTypeString:
            return textElement(node.depth, "string", static_cast<CFStringRef>(node.value));
        case cf::kTypeNumber:
            return number(node.depth, static_cast<CFNumberRef>(node.value));
        case cf::kTypeBoolean:
            return CFBooleanGetValue(static_cast<CFBooleanRef>(node.value))
                       ? element(node.depth, "<true/>", 7, "", 0, "", 0)
                       : element(node.depth, "<false/>", 8, "", 0, "", 0);
        case cf::kTypeDate:
            return date(node.depth, static_cast<CFDateRef>(node.value));
        case cf::kTypeData:
            return data(node.depth, static_cast<CFDataRef>(node.value));
        default:
            return false;
    }
}

bool XMLWriter::container(const TreeWalker::Node &node) noexcept {
    bool dictionary = cf::typeOf(node.value) == cf::kTypeDictionary;
    if (node.step == TreeWalker::Step::Open) {
        if (node.count == 0) {
            return dictionary ? element(node.depth, "<dict/>", 7, "", 0, "", 0)
                              : element(node.depth, "<array/>", 8, "", 0, "", 0);
        }
        return dictionary ? element(node.depth, "<dict>", 6, "", 0, "", 0)
                          : element(node.depth, "<array>", 7, "", 0, "", 0);
    }
    if (node.count == 0) return true;
    return dictionary ? element(node.depth, "</dict>", 7, "", 0, "", 0)
                      : element(node.depth, "</array>", 8, "", 0, "", 0);
}

CFDataRef XMLWriter::write(CFPropertyListRef plist) noexcept {
    if (!put(kHeader)) return nullptr;
    TreeWalker walk(plist, true);
    for (;;) {
        TreeWalker::Node node = walk.next();
        switch (node.step) {
            case TreeWalker::Step::Leaf:
            case TreeWalker::Step::Open:
                if (node.key != nullptr && !textElement(node.depth, "key", node.key)) return nullptr;
                if (!(node.step == TreeWalker::Step::Leaf ? leaf(node) : container(node))) return nullptr;
                break;
            case TreeWalker::Step::Close:
                if (!container(node)) return nullptr;
                break;
            case TreeWalker::Step::Refused:
                return nullptr;
            case TreeWalker::Step::Done:
                if (!put(kFooter)) return nullptr;
                size_t size = out_.size();
                return cf::createDataTakingBuffer(out_.take(), size, false);
        }
    }
}

}  // namespace

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFPropertyListRef propertyList) noexcept {
    XMLWriter writer;
    return writer.write(propertyList);
}
