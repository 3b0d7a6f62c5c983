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
#include <cstdlib>

#include "data_internal.h"
#include "number_internal.h"
#include "raw_buffer.h"
#include "string_internal.h"
#include "xml_text.h"
#include "xml_tree.h"

namespace {

using cf::xml::Ascii;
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
        length[Ascii('\t')] = length[Ascii('\n')] = 1;
        length[Ascii('\r')] = 5;  // &#13;
        length[Ascii('&')] = 5;   // &amp;
        length[Ascii('<')] = 4;   // &lt;
        length[Ascii('>')] = 4;   // &gt;
    }
};
constexpr EscapeTable kEscape;

template <size_t N>
unsigned char *PutLiteral(unsigned char *at, const char (&literal)[N]) noexcept {
    std::memcpy(at, literal, N - 1);
    return at + N - 1;
}

// Writes the text that EscapedUtf8Size measured (and found valid).
unsigned char *WriteEscaped(unsigned char *at, const cf::StringStorage &s) noexcept {
    auto length = static_cast<size_t>(s.length);
    for (size_t i = 0; i < length; ++i) {
        UInt32 c = s.latin1 != nullptr ? s.latin1[i] : s.utf16[i];
        if (c >= 0x80) {
            if (c >= 0xD800 && c < 0xDC00) c = 0x10000 + ((c - 0xD800) << 10) + (s.utf16[++i] - 0xDC00u);
            at += cf::xml::EncodeUtF8(c, at);
        } else if (kEscape.length[c] == 1) {
            *at++ = static_cast<unsigned char>(c);
        } else {
            const char *entity = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&#13;";
            std::memcpy(at, entity, kEscape.length[c]);
            at += kEscape.length[c];
        }
    }
    return at;
}

unsigned char *PutTabs(unsigned char *at, size_t depth) noexcept {
    for (; depth >= 8; depth -= 8, at += 8) std::memcpy(at, "\t\t\t\t\t\t\t\t", 8);
    for (; depth > 0; --depth) *at++ = '\t';
    return at;
}

class XMLWriter {
  public:
    CFDataRef write(CFPropertyListRef plist) noexcept;

  private:
    // Room for n more bytes at the end of the output, growing it geometrically; null when memory
    // runs out. The caller fills them and commits what it wrote.
    unsigned char *room(size_t n) noexcept {
        if (n > reserved_ - out_.size()) {
            if (n > SIZE_MAX / 2 - out_.size() || !out_.ensure(out_.size() + n)) return nullptr;
            reserved_ = 2 * out_.size() + n;
        }
        return out_.tail();
    }
    void commitUpTo(const unsigned char *at) noexcept { out_.commit(static_cast<size_t>(at - out_.tail())); }

    // A line of its own: tabs, then the literal (which ends in a newline).
    template <size_t N>
    bool line(size_t depth, const char (&literal)[N]) noexcept {
        unsigned char *at = room(depth + N - 1);
        if (at == nullptr) return false;
        commitUpTo(PutLiteral(PutTabs(at, depth), literal));
        return true;
    }
    // Tabs, open, text, close (which ends in a newline).
    template <size_t O, size_t C>
    bool line(size_t depth, const char (&open)[O], const char *text, size_t length,
              const char (&close)[C]) noexcept {
        unsigned char *at = room(depth + O - 1 + length + C - 1);
        if (at == nullptr) return false;
        at = PutLiteral(PutTabs(at, depth), open);
        std::memcpy(at, text, length);
        commitUpTo(PutLiteral(at + length, close));
        return true;
    }
    template <size_t O, size_t C>
    bool textLine(size_t depth, const char (&open)[O], CFStringRef string, const char (&close)[C]) noexcept;
    bool number(size_t depth, CFNumberRef number) noexcept;
    bool date(size_t depth, CFDateRef date) noexcept;
    bool data(size_t depth, CFDataRef data) noexcept;
    bool leaf(const TreeWalker::Node &node) noexcept;

    cf::ByteBuffer out_;
    size_t reserved_ = 0;  // out_ has room for at least this many bytes
};

template <size_t O, size_t C>
bool XMLWriter::textLine(size_t depth, const char (&open)[O], CFStringRef string,
                         const char (&close)[C]) noexcept {
    cf::StringStorage s = cf::StorageOf(string);
    // Refused: characters XML 1.0 cannot carry (controls other than tab, LF and CR; U+FFFE, U+FFFF;
    // an unpaired surrogate).
    size_t size = cf::EscapedUtf8Size(s, kEscape.length, true);
    if (size == cf::kUnwritable || size > SIZE_MAX / 2 - depth - O - C) return false;
    unsigned char *at = room(depth + O - 1 + size + C - 1);
    if (at == nullptr) return false;
    at = PutLiteral(PutTabs(at, depth), open);
    if (s.latin1 != nullptr && size == static_cast<size_t>(s.length)) {
        std::memcpy(at, s.latin1, size);
        at += size;
    } else {
        at = WriteEscaped(at, s);
    }
    commitUpTo(PutLiteral(at, close));
    return true;
}

bool XMLWriter::number(size_t depth, CFNumberRef number) noexcept {
    cf::NumberValue v = cf::ValueOf(number);
    char text[cf::kShortestDoubleSize];
    if (v.kind == cf::NumberKind::kFloat) {
        cf::FormatShortestDouble(v.d, text);
        return line(depth, "<real>", text, std::strlen(text), "</real>\n");
    }
    std::to_chars_result r = v.kind == cf::NumberKind::kSigned ? std::to_chars(text, text + sizeof text, v.i)
                                                               : std::to_chars(text, text + sizeof text, v.u);
    return line(depth, "<integer>", text, static_cast<size_t>(r.ptr - text), "</integer>\n");
}

bool XMLWriter::date(size_t depth, CFDateRef date) noexcept {
    char text[cf::xml::kDateTextLength];
    if (!cf::xml::FormatDate(CFDateGetAbsoluteTime(date), text)) return false;
    return line(depth, "<date>", text, sizeof text, "</date>\n");
}

// <data>, then the base64 in lines of kBase64LineLength at the element's own indentation, then
// </data>; empty data as <data></data>.
bool XMLWriter::data(size_t depth, CFDataRef data) noexcept {
    auto n = static_cast<size_t>(CFDataGetLength(data));
    const UInt8 *bytes = CFDataGetBytePtr(data);
    if (n == 0) return line(depth, "<data></data>\n");
    constexpr size_t kBytesPerLine = kBase64LineLength / 4 * 3;
    size_t lines = (n + kBytesPerLine - 1) / kBytesPerLine;
    if (lines > (SIZE_MAX / 2 - 64) / (depth + 1 + kBase64LineLength) || depth > SIZE_MAX / 4) return false;
    unsigned char *at = room(cf::xml::Base64Length(n) + lines * (depth + 1) + 2 * depth + 15);
    if (at == nullptr) return false;
    at = PutLiteral(PutTabs(at, depth), "<data>\n");
    for (size_t done = 0; done < n; done += kBytesPerLine) {
        size_t chunk = n - done < kBytesPerLine ? n - done : kBytesPerLine;
        at = PutTabs(at, depth);
        cf::xml::EncodeBase64(bytes + done, chunk, at);
        at += cf::xml::Base64Length(chunk);
        *at++ = '\n';
    }
    commitUpTo(PutLiteral(PutTabs(at, depth), "</data>\n"));
    return true;
}

bool XMLWriter::leaf(const TreeWalker::Node &node) noexcept {
    switch (node.value != nullptr ? cf::TypeOf(node.value) : cf::kTypeNone) {
        case cf::kTypeString:
            return textLine(node.depth, "<string>", static_cast<CFStringRef>(node.value), "</string>\n");
        case cf::kTypeNumber:
            return number(node.depth, static_cast<CFNumberRef>(node.value));
        case cf::kTypeBoolean:
            return CFBooleanGetValue(static_cast<CFBooleanRef>(node.value)) ? line(node.depth, "<true/>\n")
                                                                            : line(node.depth, "<false/>\n");
        case cf::kTypeDate:
            return date(node.depth, static_cast<CFDateRef>(node.value));
        case cf::kTypeData:
            return data(node.depth, static_cast<CFDataRef>(node.value));
        default:
            return false;
    }
}

CFDataRef XMLWriter::write(CFPropertyListRef plist) noexcept {
    if (!line(0, kHeader)) return nullptr;
    TreeWalker walk(plist, true);
    for (;;) {
        TreeWalker::Node node = walk.next();
        bool written = true;
        if (node.key != nullptr && !textLine(node.depth, "<key>", node.key, "</key>\n")) return nullptr;
        switch (node.step) {
            case TreeWalker::Step::kLeaf:
                written = leaf(node);
                break;
            case TreeWalker::Step::kOpen:
                written = node.dictionary ? line(node.depth, "<dict>\n") : line(node.depth, "<array>\n");
                break;
            case TreeWalker::Step::kEmpty:
                written = node.dictionary ? line(node.depth, "<dict/>\n") : line(node.depth, "<array/>\n");
                break;
            case TreeWalker::Step::kClose:
                written = node.dictionary ? line(node.depth, "</dict>\n") : line(node.depth, "</array>\n");
                break;
            case TreeWalker::Step::kRefused:
                return nullptr;
            case TreeWalker::Step::kDone: {
                if (!line(0, kFooter)) return nullptr;
                size_t size = out_.size();
                unsigned char *bytes = out_.take();
                // Give back what geometric growth over-reserved; glibc shrinks in place.
                if (void *fitted = std::realloc(bytes, size)) bytes = static_cast<unsigned char *>(fitted);
                return cf::CreateDataTakingBuffer(bytes, size, false);
            }
        }
        if (!written) return nullptr;
    }
}

}  // namespace

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFPropertyListRef propertyList) noexcept {
    XMLWriter writer;
    return writer.write(propertyList);
}
