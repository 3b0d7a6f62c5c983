// The XML property-list reader: a scanner made for property lists rather than a general XML parser.
// It reads what property-list writers produce (declaration, DOCTYPE, comments, processing
// instructions, CDATA, character and predefined entity references, UTF-8 or UTF-16 with a BOM) and
// refuses everything else with a reason and a line number.
//
// Invariants:
// - nothing outside the document is read and no entity is ever declared: a DOCTYPE with an internal
//   subset is refused at its '[', and only the five predefined entities and character references
//   are expanded;
// - every character is checked once before parsing: strict UTF-8, and only characters XML 1.0
//   allows; the scanner after that never meets an invalid byte;
// - no recursion: open arrays and dictionaries wait on the TreeBuilder's stacks, at most
//   kNestingLimit deep, and memory grows linearly with the input;
// - on any failure every object made so far is released and the caller gets null.
#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>

#include "data_internal.h"
#include "number_internal.h"
#include "raw_buffer.h"
#include "string_internal.h"
#include "xml_text.h"
#include "xml_tree.h"

namespace {

using cf::xml::Ascii;
using cf::xml::IsSpace;
using cf::xml::TreeBuilder;

// The numeric value of each element is its row in kElementNames: NameOf indexes the table with it,
// and readStartTag casts a matching row number back. A new element needs its enumerator and its
// row at the same position.
enum class Element : unsigned char {
    kUnknown,
    kPlist,
    kDict,
    kArray,
    kKey,
    kString,
    kInteger,
    kReal,
    kDate,
    kData,
    kTrue,
    kFalse
};

struct ElementName {
    const char *text;
    size_t length;
};
// Row 0 stands for kUnknown and holds an empty name, so the search in readStartTag starts at row
// 1; otherwise a tag without a name would match it.
constexpr ElementName kElementNames[] = {
    {"", 0},        {"plist", 5}, {"dict", 4}, {"array", 5}, {"key", 3},  {"string", 6},
    {"integer", 7}, {"real", 4},  {"date", 4}, {"data", 4},  {"true", 4}, {"false", 5},
};
constexpr size_t kElementCount = sizeof kElementNames / sizeof kElementNames[0];

const ElementName &NameOf(Element element) noexcept { return kElementNames[static_cast<size_t>(element)]; }

// Bit flags, so that the classes of several bytes can be or'ed together.
enum ByteClass : unsigned char {
    // The values are ordered as well as or'ed: a combination of kPlain and kTextSpecial is at most
    // 1, while a single kForbidden or kNonASCII byte lifts it to 2 or more. checkCharacters
    // depends on this when it compares with kTextSpecial.
    kPlain = 0,        // a character that needs nothing
    kTextSpecial = 1,  // '&', CR or ']': text that holds them needs more than a scan for '<'
    kForbidden = 2,    // a C0 control that XML 1.0 does not allow
    kNonASCII = 4,     // the start of a multi-byte UTF-8 sequence (or an invalid byte)
};

// Lookup tables indexed by byte value and built at compile time. byteClass serves the one pass of
// checkCharacters; textStop and nameChar serve the scanner after it.
struct Tables {
    unsigned char byteClass[256];
    bool textStop[256];  // where a run of plain element text ends
    bool nameChar[256];  // the ASCII subset of XML name characters that this reader takes
    constexpr Tables() : byteClass(), textStop(), nameChar() {
        for (unsigned c = 0; c < 256; ++c) {
            // This first marks every C0 control as forbidden, tab, LF and CR included. The
            // assignments after the loop take those three out again, so they have to stay behind
            // it.
            byteClass[c] = c >= 0x80 ? kNonASCII : (c < 0x20 ? kForbidden : kPlain);
            nameChar[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == ':' || c == '-' || c == '.';
        }
        byteClass[Ascii('\t')] = byteClass[Ascii('\n')] = kPlain;
        byteClass[Ascii('&')] = byteClass[Ascii('\r')] = byteClass[Ascii(']')] = kTextSpecial;
        // ']' ends a run only so that readText can look for "]]>"; a single ']' is ordinary text.
        textStop[Ascii('<')] = textStop[Ascii('&')] = textStop[Ascii('\r')] = textStop[Ascii(']')] = true;
    }
};
constexpr Tables kTables;

// Digits, '-' and '.' may continue a name but not begin one. Callers test for a name length of
// zero first, so the byte they pass in lies inside the document.
bool IsNameStart(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

// The characters XML 1.0 allows.
bool IsXmlChar(UInt32 c) noexcept {
    // The gaps leave out the surrogates 0xD800 to 0xDFFF and the values 0xFFFE and 0xFFFF, besides
    // the C0 controls other than tab, LF and CR.
    return (c >= 0x20 && c <= 0xD7FF) || c == 0x9 || c == 0xA || c == 0xD || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Characters allowed in a public identifier, apart from the quote.
bool IsPubidChar(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL of its string, so without the test for 0 a NUL byte
    // would count as allowed.
    return c == ' ' || c == '\r' || c == '\n' || (c != 0 && std::strchr("-'()+,./:=?;!*#@$_%", c) != nullptr);
}

// A half-open range that owns nothing. It points into the document, its transcoded copy or
// scratch_, and is good only as long as those bytes stay where they are.
struct Span {
    const unsigned char *begin;
    const unsigned char *end;
    size_t size() const noexcept { return static_cast<size_t>(end - begin); }
    // Only the span's side is folded to lower case, so with ignoreCase the text must be given in
    // lower case: a span "UTF-8" equals "utf-8", but never the text "UTF-8".
    bool equals(const char *text, bool ignoreCase) const noexcept {
        size_t n = std::strlen(text);
        if (size() != n) return false;
        for (size_t i = 0; i < n; ++i) {
            unsigned char a = begin[i], b = static_cast<unsigned char>(text[i]);
            if (ignoreCase && a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a | 0x20);
            if (a != b) return false;
        }
        return true;
    }
};

const char kOutOfMemory[] = "out of memory";

// Reads one document and is then spent, since the builder, the flags and the first error are not
// reset. The parsing methods move p_ forward over what they accept and return false once fail has
// recorded a reason, and callers pass that false straight up to read.
class XMLReader {
  public:
    // Any option but the immutable one makes containers mutable. Strings and data become mutable
    // only with kCFPropertyListMutableContainersAndLeaves.
    explicit XMLReader(CFOptionFlags mutabilityOption) noexcept
        : mutableContainers_(mutabilityOption != kCFPropertyListImmutable),
          mutableLeaves_(mutabilityOption == kCFPropertyListMutableContainersAndLeaves) {}

    CFPropertyListRef read(const unsigned char *bytes, size_t length) noexcept;
    // "<reason> on line <n>" for the failure of read.
    CFStringRef copyErrorDescription() const noexcept;

  private:
    // The first reason wins, so a caller may call fail again on the way out without hiding the
    // real cause. The position is p_ at that moment: a method that scans ahead with a local
    // pointer must set p_ first if the line number is to name the spot it reached. Only the
    // pointer to the reason is kept, so pass a string that outlives the reader.
    bool fail(const char *reason) noexcept {
        if (error_ == nullptr) {
            error_ = reason;
            errorAt_ = p_;
        }
        return false;
    }
    size_t left() const noexcept { return static_cast<size_t>(end_ - p_); }
    // N counts the literal's terminating NUL, hence N - 1 bytes are compared. The length test
    // comes first, so this may be called anywhere up to end_.
    template <size_t N>
    bool startsWith(const char (&literal)[N]) const noexcept {
        return left() >= N - 1 && std::memcmp(p_, literal, N - 1) == 0;
    }
    bool skipSpace() noexcept {
        const unsigned char *start = p_;
        while (p_ < end_ && IsSpace(*p_)) ++p_;
        return p_ != start;
    }
    // Returns 0 at the end of the document or on a byte that is no name character. It does not
    // judge the first character; callers that care ask IsNameStart.
    size_t nameLengthAt(const unsigned char *at) const noexcept {
        const unsigned char *q = at;
        while (q < end_ && kTables.nameChar[*q]) ++q;
        return static_cast<size_t>(q - at);
    }
    bool append(const unsigned char *from, const unsigned char *to) noexcept {
        return scratch_.append(from, static_cast<size_t>(to - from)) || fail(kOutOfMemory);
    }
    bool addValue(CFTypeRef value) noexcept { return builder_.addValue(value) || fail(kOutOfMemory); }

    bool transcodeUTF16(const unsigned char *bytes, size_t length, bool bigEndian) noexcept;
    bool checkCharacters() noexcept;
    bool readProlog() noexcept;
    bool readDeclaration() noexcept;
    bool readPseudoAttribute(const char *name, size_t nameLength, Span *value) noexcept;
    bool readQuoted(Span *value) noexcept;
    bool readDoctype() noexcept;
    bool skipComment() noexcept;
    bool skipProcessingInstruction() noexcept;
    bool readContent() noexcept;
    bool readEpilog() noexcept;
    bool readStartTag(Element *element, bool *empty) noexcept;
    bool readPlistAttributes() noexcept;
    bool readEndTag(Element element) noexcept;
    bool startElement(Element element, bool empty) noexcept;
    bool readLeaf(Element element, bool empty) noexcept;
    bool endElement() noexcept;
    bool closeContainer() noexcept;
    bool readText(Element element, bool empty, Span *text) noexcept;
    bool readReference() noexcept;
    bool readCDATA() noexcept;
    bool appendNormalized(const unsigned char *from, const unsigned char *to) noexcept;

    // The document without its BOM is [begin_, end_), and p_ is the next byte to read. begin_
    // stays put during parsing because copyErrorDescription counts lines from it.
    const unsigned char *begin_ = nullptr;
    const unsigned char *p_ = nullptr;
    const unsigned char *end_ = nullptr;
    const bool mutableContainers_;
    const bool mutableLeaves_;
    bool utf16_ = false;      // the document came as UTF-16 (now transcoded)
    bool plainText_ = false;  // no '&', CR or ']' anywhere: element text runs to the next '<'
    // Set by the start tag and cleared only by </plist>, so it also stays set while containers
    // within <plist> are open. Tests for the outermost level therefore look at builder_.depth()
    // too.
    bool plistOpen_ = false;  // inside <plist>, outside every container
    TreeBuilder builder_;
    cf::RawVector<unsigned char> scratch_;     // text that needed decoding
    cf::RawVector<unsigned char> transcoded_;  // a UTF-16 document as UTF-8
    const char *error_ = nullptr;
    const unsigned char *errorAt_ = nullptr;
};

// Turns a UTF-16 document (after its BOM) into UTF-8; an unpaired surrogate refuses it.
bool XMLReader::transcodeUTF16(const unsigned char *bytes, size_t length, bool bigEndian) noexcept {
    size_t units = length / 2;
    // Three bytes for each unit are enough: a unit outside the surrogates needs at most three, and
    // a surrogate pair spends two units on four bytes. The loop can therefore write through out
    // without checking for space.
    if (units > SIZE_MAX / 3 || !transcoded_.reserve(units * 3 + 1)) return fail(kOutOfMemory);
    unsigned char *out = transcoded_.data();
    size_t n = 0;
    auto unitAt = [&](size_t i) -> unsigned {
        return bigEndian ? static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1]
                         : static_cast<unsigned>(bytes[2 * i + 1]) << 8 | bytes[2 * i];
    };
    const char *problem = length % 2 != 0 ? "UTF-16 document of odd length" : nullptr;
    for (size_t i = 0; i < units && problem == nullptr; ++i) {
        UInt32 c = unitAt(i);
        if (c >= 0xD800 && c < 0xE000) {
            // A high surrogate in the last unit gets 0 as its partner, which lies outside 0xDC00
            // to 0xDFFF and is refused by the same test as a wrong partner.
            unsigned low = i + 1 < units ? unitAt(i + 1) : 0;
            if (c >= 0xDC00 || low < 0xDC00 || low >= 0xE000) {
                problem = "unpaired surrogate in UTF-16";
                break;
            }
            // For example, 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
            // step of i passes over the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
        n += cf::xml::EncodeUtF8(c, out + n);
    }
    transcoded_.setSize(n);
    begin_ = out;
    // The pointers move to the transcoded text before fail is called. With p_ at the end of what
    // was converted, the line count stops at the line that holds the bad surrogate.
    end_ = p_ = out + n;
    return problem == nullptr || fail(problem);
}

// Strict UTF-8 holding only characters that XML 1.0 allows.
bool XMLReader::checkCharacters() noexcept {
    const unsigned char *classOf = kTables.byteClass;
    unsigned seen = 0;
    const unsigned char *p = begin_;
    for (;;) {
        // Four bytes at a time while they need no more than a note.
        while (end_ - p >= 4) {
            // One comparison judges four bytes at once. If one of them is a control or starts a
            // multi-byte sequence, the loop is left and the code below handles a single character
            // before groups of four are tried again.
            unsigned kinds = classOf[p[0]] | classOf[p[1]] | classOf[p[2]] | classOf[p[3]];
            if (kinds > kTextSpecial) break;
            seen |= kinds;
            p += 4;
        }
        if (p == end_) break;
        unsigned kind = classOf[*p];
        if (kind <= kTextSpecial) {
            seen |= kind;
            ++p;
            continue;
        }
        UInt32 c = 0;
        // DecodeUtF8 is asked only for bytes of 0x80 and up. A forbidden control leaves n at 0,
        // and the kind then decides which of the two messages fits.
        size_t n = kind == kNonASCII ? cf::DecodeUtF8(p, end_, &c) : 0;
        if (n == 0 || !IsXmlChar(c)) {
            p_ = p;
            return fail(n == 0 && kind == kNonASCII ? "invalid UTF-8" : "character not allowed in XML");
        }
        p += n;
    }
    // Multi-byte sequences add nothing to seen, as none of their bytes can be '&', CR or ']'. A
    // document with accented letters but none of those three characters thus still gets the fast
    // path in readText.
    plainText_ = seen == kPlain;
    return true;
}

// The closing quote must be of the same kind as the opening one, so the other kind may appear
// inside. The span leaves out both quotes, and p_ ends up behind the closing one.
bool XMLReader::readQuoted(Span *value) noexcept {
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return fail("expected a quoted value");
    const void *close = std::memchr(p_ + 1, *p_, left() - 1);
    if (close == nullptr) return fail("unterminated quoted value");
    *value = {p_ + 1, static_cast<const unsigned char *>(close)};
    p_ = value->end + 1;
    return true;
}

// name S? '=' S? quoted-value
bool XMLReader::readPseudoAttribute(const char *name, size_t nameLength, Span *value) noexcept {
    // Only a prefix is compared here; a longer name such as "versions" fails just below, where '='
    // is expected.
    if (left() < nameLength || std::memcmp(p_, name, nameLength) != 0)
        return fail("malformed XML declaration");
    p_ += nameLength;
    skipSpace();
    if (p_ == end_ || *p_ != '=') return fail("malformed XML declaration");
    ++p_;
    skipSpace();
    return readQuoted(value);
}

// <?xml version="1.0" (encoding="UTF-8")? (standalone="yes|no")? ?>
bool XMLReader::readDeclaration() noexcept {
    // The caller has seen "<?xml" and a space after it, so these five bytes are known to be there.
    p_ += 5;
    skipSpace();
    Span value;
    if (!readPseudoAttribute("version", 7, &value)) return false;
    if (!value.equals("1.0", false)) return fail("unsupported XML version");
    // The attributes are accepted in this order only and need white space between them. Without
    // it, as in version="1.0"encoding="UTF-8", both optional parts are passed over and the test
    // for "?>" refuses the declaration.
    bool space = skipSpace();
    if (space && startsWith("encoding")) {
        if (!readPseudoAttribute("encoding", 8, &value)) return false;
        // The declared encoding must agree with how the bytes arrived, even though a UTF-16
        // document is UTF-8 by now. Case does not matter, but other names, such as "utf-16le", are
        // refused.
        if (!value.equals(utf16_ ? "utf-16" : "utf-8", true)) return fail("unsupported encoding");
        space = skipSpace();
    }
    if (space && startsWith("standalone")) {
        if (!readPseudoAttribute("standalone", 10, &value)) return false;
        if (!value.equals("yes", false) && !value.equals("no", false))
            return fail("malformed XML declaration");
        skipSpace();
    }
    if (!startsWith("?>")) return fail("malformed XML declaration");
    p_ += 2;
    return true;
}

// <!DOCTYPE name (SYSTEM "uri" | PUBLIC "id" "uri")? >, never with an internal subset.
bool XMLReader::readDoctype() noexcept {
    // Nine bytes for "<!DOCTYPE", which readProlog has matched.
    p_ += 9;
    if (!skipSpace()) return fail("malformed DOCTYPE");
    size_t n = nameLengthAt(p_);
    if (n == 0 || !IsNameStart(*p_)) return fail("malformed DOCTYPE");
    p_ += n;
    bool space = skipSpace();
    if (space && (startsWith("SYSTEM") || startsWith("PUBLIC"))) {
        bool isPublic = *p_ == 'P';
        p_ += 6;
        if (!skipSpace()) return fail("malformed DOCTYPE");
        // Holds the public identifier first and is then reused for the system identifier. The
        // latter only has to be quoted; its content is dropped and nothing is fetched.
        Span id;
        if (isPublic) {
            if (!readQuoted(&id)) return false;
            for (const unsigned char *c = id.begin; c < id.end; ++c) {
                if (!IsPubidChar(*c)) return fail("malformed DOCTYPE public identifier");
            }
            if (!skipSpace()) return fail("malformed DOCTYPE");
        }
        if (!readQuoted(&id)) return false;
        skipSpace();
    }
    if (p_ < end_ && *p_ == '[') return fail("DOCTYPE with an internal subset");
    if (p_ == end_ || *p_ != '>') return fail("malformed DOCTYPE");
    ++p_;
    return true;
}

bool XMLReader::skipComment() noexcept {
    // The search starts behind the opening "<!--", so that its own hyphens cannot serve as part of
    // the end: "<!-->" does not close itself.
    const unsigned char *q = p_ + 4;
    for (;;) {
        q = static_cast<const unsigned char *>(std::memchr(q, '-', static_cast<size_t>(end_ - q)));
        if (q == nullptr || end_ - q < 3) return fail("unterminated comment");
        if (q[1] == '-') {
            // Two hyphens must be followed at once by '>', so a comment ending in "--->" is
            // refused as well. p_ moves to the hyphens so that the error names their line, not the
            // line where the comment began.
            if (q[2] != '>') {
                p_ = q;
                return fail("'--' inside a comment");
            }
            p_ = q + 3;
            return true;
        }
        ++q;
    }
}

bool XMLReader::skipProcessingInstruction() noexcept {
    const unsigned char *target = p_ + 2;
    size_t n = nameLengthAt(target);
    if (n == 0 || !IsNameStart(*target)) return fail("malformed processing instruction");
    // Or'ing 0x20 folds the case, so "xml", "XML" and mixtures are refused as targets. A longer
    // name such as "xml-stylesheet" has another length and passes.
    if (n == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
        return fail("XML declaration not at the start of the document");
    }
    p_ = target + n;
    if (!startsWith("?>") && !skipSpace()) return fail("malformed processing instruction");
    for (const unsigned char *q = p_;; ++q) {
        q = static_cast<const unsigned char *>(std::memchr(q, '?', static_cast<size_t>(end_ - q)));
        if (q == nullptr || end_ - q < 2) return fail("unterminated processing instruction");
        if (q[1] == '>') {
            p_ = q + 2;
            return true;
        }
    }
}

bool XMLReader::readProlog() noexcept {
    // The length test guards p_[5]. Requiring white space there leaves "<?xml-stylesheet" to the
    // processing-instruction branch. The declaration is looked for before any white space is
    // skipped, so one that comes later is refused by skipProcessingInstruction.
    if (startsWith("<?xml") && left() > 5 && IsSpace(p_[5]) && !readDeclaration()) return false;
    bool doctype = false;
    for (;;) {
        skipSpace();
        if (p_ == end_) return fail("no root element");
        if (*p_ != '<') return fail("text before the root element");
        if (startsWith("<!--")) {
            if (!skipComment()) return false;
        } else if (startsWith("<?")) {
            if (!skipProcessingInstruction()) return false;
        } else if (startsWith("<!DOCTYPE")) {
            if (doctype) return fail("second DOCTYPE");
            if (!readDoctype()) return false;
            doctype = true;
        } else {
            // Any other '<' is taken for the root element and p_ stays on it; whether it really is
            // a tag is decided in readContent and readStartTag.
            return true;
        }
    }
}

// White space, comments and processing instructions may follow the root element. A DOCTYPE here is
// refused like other content.
bool XMLReader::readEpilog() noexcept {
    for (;;) {
        skipSpace();
        if (p_ == end_) return true;
        if (startsWith("<!--")) {
            if (!skipComment()) return false;
        } else if (startsWith("<?")) {
            if (!skipProcessingInstruction()) return false;
        } else {
            return fail("content after the root element");
        }
    }
}

// Attributes of <plist>: well formed and distinct; their values are not looked at.
bool XMLReader::readPlistAttributes() noexcept {
    // The fixed array avoids an allocation and bounds the work of comparing each name with those
    // before it. A ninth attribute is refused.
    constexpr size_t kMaxAttributes = 8;
    Span names[kMaxAttributes];
    size_t count = 0;
    for (;;) {
        // White space is needed before each attribute, but not before the end of the tag. Whether
        // '>' or "/>" really follows, or the document ends, is left to readStartTag.
        bool space = skipSpace();
        if (p_ == end_ || *p_ == '>' || *p_ == '/') return true;
        size_t n = nameLengthAt(p_);
        if (!space || n == 0 || !IsNameStart(*p_)) return fail("malformed attribute");
        Span name = {p_, p_ + n};
        for (size_t i = 0; i < count; ++i) {
            if (names[i].size() == n && std::memcmp(names[i].begin, name.begin, n) == 0) {
                return fail("duplicate attribute");
            }
        }
        if (count == kMaxAttributes) return fail("too many attributes");
        names[count++] = name;
        p_ += n;
        skipSpace();
        if (p_ == end_ || *p_ != '=') return fail("malformed attribute");
        ++p_;
        skipSpace();
        Span value;
        if (!readQuoted(&value)) return false;
        for (const unsigned char *c = value.begin; c < value.end; ++c) {
            if (*c == '<' || *c == '&') return fail("'<' or '&' in an attribute value");
        }
    }
}

// At '<' of a start tag: the element, and whether it is the empty form <x/>.
bool XMLReader::readStartTag(Element *element, bool *empty) noexcept {
    const unsigned char *name = p_ + 1;
    size_t n = nameLengthAt(name);
    *element = Element::kUnknown;
    // Lengths are compared first, so memcmp reads only the n bytes nameLengthAt has found inside
    // the document. Names are case-sensitive: <Dict> is an unknown element.
    for (size_t i = 1; i < kElementCount; ++i) {
        if (kElementNames[i].length == n && std::memcmp(kElementNames[i].text, name, n) == 0) {
            *element = static_cast<Element>(i);
            break;
        }
    }
    if (*element == Element::kUnknown) return fail(n == 0 ? "malformed tag" : "unknown element");
    p_ = name + n;
    if (*element == Element::kPlist) {
        if (!readPlistAttributes()) return false;
    } else {
        skipSpace();
    }
    if (p_ < end_ && *p_ == '>') {
        ++p_;
        *empty = false;
        return true;
    }
    if (left() >= 2 && p_[0] == '/' && p_[1] == '>') {
        p_ += 2;
        *empty = true;
        return true;
    }
    return fail(p_ == end_ ? "unexpected end of document"
                           : "malformed tag or attribute where none is allowed");
}

// At "</": the end tag of element.
bool XMLReader::readEndTag(Element element) noexcept {
    const ElementName &name = NameOf(element);
    // Callers have already seen "</", so q is at most end_ and the remaining length cannot be
    // negative.
    const unsigned char *q = p_ + 2;
    // The last condition demands that the name ends here; otherwise "</dictionary>" would be taken
    // as the end of a dict.
    if (static_cast<size_t>(end_ - q) < name.length || std::memcmp(q, name.text, name.length) != 0 ||
        nameLengthAt(q) != name.length) {
        return fail("mismatched end tag");
    }
    p_ = q + name.length;
    skipSpace();
    if (p_ == end_ || *p_ != '>') return fail("malformed end tag");
    ++p_;
    return true;
}

// Appends text to scratch_ with CR LF and lone CR turned into LF.
bool XMLReader::appendNormalized(const unsigned char *from, const unsigned char *to) noexcept {
    // Copies up to each CR, writes one LF for it and passes over an LF that follows. The text "a",
    // CR, LF, "b", CR, "c" becomes "a", LF, "b", LF, "c".
    while (from < to) {
        auto cr = static_cast<const unsigned char *>(std::memchr(from, '\r', static_cast<size_t>(to - from)));
        if (cr == nullptr) return append(from, to);
        if (!append(from, cr) || !scratch_.push('\n')) return fail(kOutOfMemory);
        from = cr + 1;
        if (from < to && *from == '\n') ++from;
    }
    return true;
}

bool XMLReader::readCDATA() noexcept {
    // Nine bytes for "<![CDATA[". Up to "]]>" the content goes into scratch_ with only line ends
    // changed, so '&' and '<' stand for themselves.
    const unsigned char *content = p_ + 9;
    for (const unsigned char *q = content;; ++q) {
        q = static_cast<const unsigned char *>(std::memchr(q, ']', static_cast<size_t>(end_ - q)));
        if (q == nullptr || end_ - q < 3) return fail("unterminated CDATA section");
        // For "x]]]>" the first ']' fails this test, as the third byte is another ']', and the
        // next one passes. The content is then "x]".
        if (q[1] == ']' && q[2] == '>') {
            p_ = q + 3;
            return appendNormalized(content, q);
        }
    }
}

// At '&': a character reference or one of the five predefined entities, decoded into scratch_.
bool XMLReader::readReference() noexcept {
    const unsigned char *q = p_ + 1;
    unsigned char decoded[4];
    size_t n;
    if (q < end_ && *q == '#') {
        ++q;
        // Only a lower-case 'x' introduces hexadecimal, though the digits may be in either case.
        // For "&#x41;" c becomes 4 and then 4 * 16 + 1 = 65, the letter 'A'.
        bool hex = q < end_ && *q == 'x';
        if (hex) ++q;
        const unsigned char *digits = q;
        UInt32 c = 0;
        for (; q < end_ && *q != ';'; ++q) {
            unsigned digit;
            if (*q >= '0' && *q <= '9') {
                digit = *q - '0';
            } else if (hex && (*q | 0x20) >= 'a' && (*q | 0x20) <= 'f') {
                digit = (*q | 0x20) - 'a' + 10;
            } else {
                return fail("malformed character reference");
            }
            c = c * (hex ? 16 : 10) + digit;
            // Testing after every digit keeps c small enough that the next multiplication cannot
            // overflow, however many digits follow. Leading zeros do no harm.
            if (c > 0x10FFFF) return fail("character reference to a character XML does not allow");
        }
        // The pointer to the first digit is compared so that "&#;" and "&#x;" are refused instead
        // of being read as zero.
        if (q == end_ || q == digits) return fail("malformed character reference");
        if (!IsXmlChar(c)) return fail("character reference to a character XML does not allow");
        n = cf::xml::EncodeUtF8(c, decoded);
    } else {
        static const struct {
            const char *name;
            unsigned char length;
            char value;
        } kPredefined[] = {
            {"lt", 2, '<'}, {"gt", 2, '>'}, {"amp", 3, '&'}, {"apos", 4, '\''}, {"quot", 4, '"'}};
        // The search for ';' gives up after a few bytes, since the longest predefined name has
        // four. A stray '&' in a long text therefore costs no scan to the end.
        const unsigned char *semicolon = q;
        while (semicolon < end_ && semicolon - q <= 4 && *semicolon != ';') ++semicolon;
        n = 0;
        if (semicolon < end_ && *semicolon == ';') {
            for (const auto &entity : kPredefined) {
                if (semicolon - q == entity.length && std::memcmp(q, entity.name, entity.length) == 0) {
                    decoded[0] = static_cast<unsigned char>(entity.value);
                    n = 1;
                }
            }
        }
        if (n == 0) return fail("reference to an undefined entity");
        q = semicolon;
    }
    p_ = q + 1;
    // The decoded bytes go straight to scratch_ and are not scanned again: "&lt;" gives a '<' that
    // cannot open a tag, and a CR written as "&#13;" stays a CR.
    return scratch_.append(decoded, n) || fail(kOutOfMemory);
}

// After the start tag: the element's text up to its end tag, which is consumed. The text points
// into the document when nothing needed decoding, else into scratch_ (valid until the next call).
bool XMLReader::readText(Element element, bool empty, Span *text) noexcept {
    if (empty) {
        *text = {p_, p_};
        return true;
    }
    // Start of the piece not yet copied to scratch_. For a&amp;b, "a" is appended, then the
    // decoded '&'; run moves to "b", which is appended at the end tag, giving "a&b".
    const unsigned char *run = p_;
    bool decoded = false;
    for (;;) {
        // With plainText_ set, '<' is the only byte at which text can stop, so memchr can do the
        // whole search. Otherwise the table is consulted, four bytes at a time while that many
        // remain.
        if (plainText_) {
            const void *lt = std::memchr(p_, '<', left());
            p_ = lt != nullptr ? static_cast<const unsigned char *>(lt) : end_;
        } else {
            const bool *stop = kTables.textStop;
            while (end_ - p_ >= 4 && !(stop[p_[0]] | stop[p_[1]] | stop[p_[2]] | stop[p_[3]])) p_ += 4;
            while (p_ < end_ && !stop[*p_]) ++p_;
        }
        if (p_ == end_) return fail("unexpected end of document");
        unsigned char c = *p_;
        if (c == ']') {
            if (left() >= 3 && p_[1] == ']' && p_[2] == '>') return fail("']]>' in text");
            // A lone ']' is stepped over but remains part of the current run, so it alone does not
            // force a copy.
            ++p_;
            continue;
        }
        if (c == '<' && left() >= 2 && p_[1] == '/') {
            // If nothing was split off, the span points straight into the document and no text has
            // been copied.
            if (decoded) {
                if (!append(run, p_)) return false;
                *text = {scratch_.data(), scratch_.data() + scratch_.size()};
            } else {
                *text = {run, p_};
            }
            return readEndTag(element);
        }
        // Anything else splits the text: it continues in scratch_.
        if (!decoded) {
            // The buffer is cleared here, not on entry, so a text that needs no decoding leaves it
            // alone. From this point a span that an earlier call returned into scratch_ is no
            // longer usable.
            scratch_.clear();
            decoded = true;
        }
        // The text before the special item must be stored before the item itself is decoded, or
        // the pieces would end up in the wrong order.
        if (!append(run, p_)) return false;
        if (c == '&') {
            if (!readReference()) return false;
        } else if (c == '\r') {
            if (!scratch_.push('\n')) return fail(kOutOfMemory);
            ++p_;
            if (p_ < end_ && *p_ == '\n') ++p_;
        } else if (startsWith("<!--")) {
            if (!skipComment()) return false;
        } else if (startsWith("<![CDATA[")) {
            if (!readCDATA()) return false;
        } else if (startsWith("<?")) {
            if (!skipProcessingInstruction()) return false;
        } else {
            // What is left is a '<' that opens neither an end tag, a comment, CDATA nor an
            // instruction, for instance <string>a<true/></string>. Leaf elements and keys hold
            // text only.
            return fail("element inside text");
        }
        run = p_;
    }
}

bool XMLReader::closeContainer() noexcept {
    // CloseFailure turns the builder's result into a reason, with null for success. Whether the
    // container is mutable is passed on closing, not on opening.
    const char *failure = cf::xml::CloseFailure(builder_.close(mutableContainers_));
    return failure == nullptr || fail(failure);
}

bool XMLReader::readLeaf(Element element, bool empty) noexcept {
    Span text;
    if (!readText(element, empty, &text)) return false;
    switch (element) {
        case Element::kTrue:
        case Element::kFalse:
            // <true></true> is accepted just like <true/>, but even a single space between the
            // tags is refused.
            if (text.size() != 0) return fail("text inside <true/> or <false/>");
            return addValue(element == Element::kTrue ? kCFBooleanTrue : kCFBooleanFalse);
        case Element::kString:
            return addValue(cf::CreateStringFromUtF8(text.begin, text.size(), mutableLeaves_));
        case Element::kInteger: {
            cf::NumberValue value;
            // The empty form is refused without asking the parser; <integer></integer> reaches it
            // with a length of zero. Strings and data have no such test, so <string/> gives an
            // empty string.
            if (empty || !cf::xml::ParseInteger(text.begin, text.size(), &value))
                return fail("malformed integer");
            // The parser reports which member of value it filled, and only that one may be read: u
            // for kUnsigned, i otherwise.
            return addValue(value.kind == cf::NumberKind::kUnsigned ? cf::CreateNumberUInt64(value.u)
                                                                    : cf::CreateNumberSInt64(value.i));
        }
        case Element::kReal: {
            double value;
            if (empty || !cf::xml::ParseReal(text.begin, text.size(), &value)) return fail("malformed real");
            return addValue(cf::CreateNumberFloat64(value));
        }
        case Element::kDate: {
            double at;
            if (empty || !cf::xml::ParseDate(text.begin, text.size(), &at)) return fail("malformed date");
            return addValue(CFDateCreate(kCFAllocatorDefault, at));
        }
        case Element::kData: {
            unsigned char *bytes;
            size_t length;
            switch (cf::xml::DecodeBase64(text.begin, text.size(), &bytes, &length)) {
                case cf::xml::Base64Result::kOk:
                    // The decoded buffer is passed on to the new data object rather than copied,
                    // so it must not be used after this call.
                    return addValue(cf::CreateDataTakingBuffer(bytes, length, mutableLeaves_));
                case cf::xml::Base64Result::kMalformed:
                    return fail("malformed base64 data");
                case cf::xml::Base64Result::kOutOfMemory:
                    break;
            }
            return fail(kOutOfMemory);
        }
        default:
            return fail("unknown element");
    }
}

bool XMLReader::startElement(Element element, bool empty) noexcept {
    if (element == Element::kPlist) {
        // <plist> may only be the outermost element, and it must not be the empty form, as it has
        // to hold a value.
        if (plistOpen_ || builder_.depth() != 0) return fail("<plist> inside another element");
        if (empty) return fail("<plist> without a value");
        plistOpen_ = true;
        return true;
    }
    // Only <plist> gets this far with a finished value at the outer level, because readContent
    // returns as soon as a root element without <plist> is complete.
    if (builder_.depth() == 0 && builder_.finishedValues() != 0)
        return fail("more than one value in <plist>");
    if (builder_.inDictionary()) {
        bool isKey = element == Element::kKey;
        // Keys and values must alternate, so the element has to be a key exactly when the builder
        // expects one. The message follows from which side is out of turn.
        if (isKey != builder_.expectsKey())
            return fail(isKey ? "key without a value" : "value without a key");
        if (isKey) {
            Span text;
            if (!readText(element, empty, &text)) return false;
            // Keys are created immutable even when the caller asked for mutable leaves.
            return builder_.addKey(cf::CreateStringFromUtF8(text.begin, text.size(), false)) ||
                   fail(kOutOfMemory);
        }
    } else if (element == Element::kKey) {
        return fail("<key> outside a dictionary");
    }
    if (element == Element::kDict || element == Element::kArray) {
        // Tested before opening, so the limit bounds the builder's stacks. The message spells the
        // number out and has to be changed together with kNestingLimit.
        if (builder_.depth() >= cf::xml::kNestingLimit) {
            return fail("arrays and dictionaries nested more than 512 deep");
        }
        if (!builder_.open(element == Element::kDict)) return fail(kOutOfMemory);
        // <dict/> and <array/> are opened and closed at once, and so take the same path as a
        // container with a separate end tag.
        return !empty || closeContainer();
    }
    return readLeaf(element, empty);
}

// At "</": closes the innermost container, or <plist>.
bool XMLReader::endElement() noexcept {
    if (builder_.depth() == 0) {
        if (!plistOpen_) return fail("end tag without a start tag");
        if (!readEndTag(Element::kPlist)) return false;
        // Here <plist></plist> is caught; a second value was already refused in startElement.
        if (builder_.finishedValues() != 1) return fail("<plist> without a value");
        plistOpen_ = false;
        return true;
    }
    // The innermost open container decides which name must follow, so <array></dict> is a
    // mismatch. The tag is checked before the builder closes anything.
    return readEndTag(builder_.inDictionary() ? Element::kDict : Element::kArray) && closeContainer();
}

// From the root element's '<' to the end of the root element.
bool XMLReader::readContent() noexcept {
    for (;;) {
        skipSpace();
        // Two bytes are needed because the one after '<' chooses the branch below.
        if (left() < 2) return fail("unexpected end of document");
        if (*p_ != '<') return fail("text where an element was expected");
        unsigned char next = p_[1];
        if (next == '/') {
            if (!endElement()) return false;
        } else if (next == '?') {
            if (!skipProcessingInstruction()) return false;
            continue;
        } else if (next == '!') {
            // Between elements only comments may start with "<!"; a CDATA section counts as
            // misplaced markup here even if it is empty.
            if (!startsWith("<!--")) return fail("markup where an element was expected");
            if (!skipComment()) return false;
            continue;
        } else {
            Element element;
            bool empty;
            if (!readStartTag(&element, &empty) || !startElement(element, empty)) return false;
        }
        // The root is complete when a value is finished with no container and no <plist> open.
        // That covers a bare root value as well as </plist>; after the start tag of <plist> the
        // loop goes on.
        if (builder_.depth() == 0 && !plistOpen_ && builder_.finishedValues() == 1) return true;
    }
}

CFPropertyListRef XMLReader::read(const unsigned char *bytes, size_t length) noexcept {
    begin_ = p_ = bytes;
    end_ = bytes + length;
    // FF FE marks little-endian and FE FF big-endian UTF-16. transcodeUTF16 sets begin_ and end_
    // to its own copy, so everything below works on UTF-8 either way.
    if (length >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        utf16_ = true;
        if (!transcodeUTF16(bytes + 2, length - 2, bytes[0] == 0xFE)) return nullptr;
    } else if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        begin_ += 3;
    }
    p_ = begin_;
    // This has to run before the scanner: it sets plainText_ and ensures that no invalid byte is
    // met later. Transcoded text goes through it too, which refuses valid UTF-16 holding
    // characters XML does not allow.
    if (!checkCharacters()) return nullptr;
    p_ = begin_;
    if (!readProlog() || !readContent() || !readEpilog()) return nullptr;
    return builder_.take();
}

CFStringRef XMLReader::copyErrorDescription() const noexcept {
    size_t line = 1;
    if (errorAt_ != nullptr && errorAt_ >= begin_ && errorAt_ <= end_) {
        for (const unsigned char *c = begin_; c < errorAt_; ++c) {
            // A CR directly before an LF is not counted, since the LF will be; a lone CR counts as
            // a line end. CR LF is thus one line.
            if (*c == '\n' || (*c == '\r' && (c + 1 == end_ || c[1] != '\n'))) ++line;
        }
    }
    char text[160];
    // snprintf returns the length the full message would have, even if it had to cut it. Reasons
    // must therefore be short enough to fit in 160 bytes with the line number, or n would reach
    // past text.
    int n =
        std::snprintf(text, sizeof text, "%s on line %zu", error_ != nullptr ? error_ : kOutOfMemory, line);
    return cf::CreateStringFromUtF8(reinterpret_cast<const unsigned char *>(text), static_cast<size_t>(n),
                                    false);
}

}  // namespace

CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef, CFDataRef xmlData,
                                                  CFOptionFlags mutabilityOption,
                                                  CFStringRef *errorString) noexcept {
    // Cleared before anything else, so after a success the caller finds null and not an old value.
    if (errorString != nullptr) *errorString = nullptr;
    if (!cf::IsType(xmlData, cf::kTypeData)) {
        if (errorString != nullptr) *errorString = CFSTR("no XML data on line 1");
        return nullptr;
    }
    XMLReader reader(mutabilityOption);
    // The reader works on the data's own bytes without copying them. They must stay unchanged
    // until copyErrorDescription has run, because it goes through the document again to count
    // lines.
    CFPropertyListRef plist =
        reader.read(CFDataGetBytePtr(xmlData), static_cast<size_t>(CFDataGetLength(xmlData)));
    if (plist == nullptr && errorString != nullptr) *errorString = reader.copyErrorDescription();
    return plist;
}
