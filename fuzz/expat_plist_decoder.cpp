/*
 * Rebuilds a property list from expat's callbacks and gives it out only if nothing in it was
 * refused. DecodeWithExpat registers the static handlers of a Decoder, which keeps one Frame for
 * each open element: a start tag is checked against its parent and pushed, text collects in the
 * top frame, and an end tag pops the frame, turns it into a CF value and hands that to the parent
 * or to root_. The Decode functions convert leaf text and give null for text they reject. The
 * first breach sets refused_ and stops the parser, after which take yields nothing.
 */
#include "expat_plist_decoder.h"

#include <expat.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace plist_fuzz {
namespace {

// Counts open dicts and arrays only: 512 nested containers pass and the 513th is refused. With the
// plist element and a leaf on top, the stack holds at most 514 frames.
constexpr size_t kNestingLimit = 512;

enum class Kind { kPlist, kDict, kArray, kKey, kString, kInteger, kReal, kDate, kData, kTrue, kFalse };

// One open element. It owns a reference to each value and key but has no destructor that drops
// them, so whoever pops or discards a frame must call Release or move the references on.
struct Frame {
    Kind kind;
    std::vector<CFTypeRef> values;  // children of a container
    std::vector<CFTypeRef> keys;    // keys of a dictionary
    std::string text;               // text of a leaf
};

// XML's own whitespace; std::isspace would also take vertical tab and form feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b])) ++b;
    while (e > b && IsSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Takes an optional sign, then decimal digits or 0x and hex digits, from -2^63 to 2^64 - 1.
// "-0x10" gives -16; empty text, a lone sign or a stray character gives null.
CFTypeRef DecodeInteger(const std::string &raw) {
    std::string s = Trim(raw);
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int base = 10;
    // The prefix counts only if something follows it: a bare "0x" stays decimal and fails at the
    // x.
    if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == s.size()) return nullptr;
    unsigned __int128 magnitude = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return nullptr;
        }
        magnitude = magnitude * base + digit;
        // Checked after each digit, so magnitude enters the next step at 2^64 at most, and 2^64 *
        // 16 + 15 fits easily in 128 bits however long the text is.
        if (magnitude > (static_cast<unsigned __int128>(1) << 64)) return nullptr;
    }
    if (negative) {
        // 2^63 is allowed because INT64_MIN has that magnitude. Negating in 128 bits avoids the
        // overflow that negating it as int64_t would cause.
        if (magnitude > (static_cast<unsigned __int128>(1) << 63)) return nullptr;
        auto value = static_cast<int64_t>(-static_cast<__int128>(magnitude));
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    }
    // The loop lets 2^64 itself through, so 18446744073709551616 is stopped here.
    if (magnitude > UINT64_MAX) return nullptr;
    if (magnitude <= INT64_MAX) {
        auto value = static_cast<int64_t>(magnitude);
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    }
    // Above INT64_MAX: the only public way to such a number is through the library's reader.
    std::string doc = "<integer>" + std::to_string(static_cast<uint64_t>(magnitude)) + "</integer>";
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(doc.data()),
                                  static_cast<CFIndex>(doc.size()));
    CFTypeRef number = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, 0, nullptr);
    CFRelease(data);
    return number;
}

CFTypeRef DecodeReal(const std::string &raw) {
    std::string s = Trim(raw);
    std::string lower;
    for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    double value;
    std::string body = lower;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.erase(0, 1);
    }
    if (body == "nan") {
        value = NAN;
    } else if (body == "inf" || body == "infinity") {
        value = INFINITY;
    } else {
        // strtod alone would take more than this format allows. The test of the first character
        // stops "+-5", and the character set below stops hex floats such as "0x1p3".
        if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.'))
            return nullptr;
        if (body.find_first_not_of("0123456789.e+-") != std::string::npos) return nullptr;
        char *end = nullptr;
        value = std::strtod(body.c_str(), &end);
        // The whole text must be used: "1e" leaves the e over and "." converts nothing, so both
        // give null.
        if (end != body.c_str() + body.size()) return nullptr;
    }
    // The sign was cut off before the conversion, so "-0" becomes -0.0 here, which SameValue tells
    // apart from 0.0.
    if (negative) value = -value;
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value);
}

CFTypeRef DecodeDate(const std::string &raw) {
    std::string s = Trim(raw);
    if (s.size() != 20) return nullptr;
    const char *pattern = "dddd-dd-ddTdd:dd:ddZ";
    for (size_t i = 0; i < 20; ++i) {
        if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i])
            return nullptr;
    }
    struct tm t = {};
    t.tm_year = std::atoi(s.substr(0, 4).c_str()) - 1900;
    t.tm_mon = std::atoi(s.substr(5, 2).c_str()) - 1;
    t.tm_mday = std::atoi(s.substr(8, 2).c_str());
    t.tm_hour = std::atoi(s.substr(11, 2).c_str());
    t.tm_min = std::atoi(s.substr(14, 2).c_str());
    t.tm_sec = std::atoi(s.substr(17, 2).c_str());
    // timegm overwrites t, so the parsed fields are kept for the comparison: 2023-02-30 comes back
    // as 2 March and is refused. Year 0000 gives tm_year -1900 and is refused too; 0001 is the
    // first year accepted.
    struct tm check = t;
    time_t seconds = timegm(&t);
    // timegm normalises out-of-range fields; a valid date comes back unchanged.
    if (t.tm_year != check.tm_year || t.tm_mon != check.tm_mon || t.tm_mday != check.tm_mday ||
        t.tm_hour != check.tm_hour || t.tm_min != check.tm_min || t.tm_sec != check.tm_sec ||
        check.tm_year < -1899) {
        return nullptr;
    }
    // CF time counts from 2001-01-01T00:00:00Z, which is 978307200 in Unix time and so becomes 0.
    return CFDateCreate(kCFAllocatorDefault, static_cast<double>(seconds) - kCFAbsoluteTimeIntervalSince1970);
}

// Base64 with whitespace ignored anywhere. Four characters fill 24 bits of v, which give three
// bytes: "TWFu" makes 0x4D616E, or "Man". Empty text gives empty data, not null.
CFTypeRef DecodeData(const std::string &raw) {
    std::string s;
    for (char c : raw) {
        if (!IsSpace(c)) s += c;
    }
    if (s.size() % 4 != 0) return nullptr;
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t g = 0; g < s.size(); g += 4) {
        bool last = g + 4 == s.size();
        unsigned v = 0;
        int pads = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = s[g + k];
            if (c == '=') {
                // Padding may stand only in the third and fourth places of the last group.
                if (!last || k < 2) return nullptr;
                ++pads;
                v <<= 6;
                continue;
            }
            if (pads != 0) return nullptr;
            size_t at = kAlphabet.find(c);
            if (at == std::string::npos) return nullptr;
            v = v << 6 | static_cast<unsigned>(at);
        }
        // Each pad drops one byte: "TQ==" makes 0x4D0000 and yields only 0x4D. Bits left over
        // under the padding are not checked, so "TR==" yields the same byte.
        out += static_cast<char>(v >> 16);
        if (pads < 2) out += static_cast<char>(v >> 8);
        if (pads < 1) out += static_cast<char>(v);
    }
    return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(out.data()),
                        static_cast<CFIndex>(out.size()));
}

class Decoder {
  public:
    explicit Decoder(XML_Parser parser) : parser_(parser) {}
    // A parse that stops midway leaves open frames with children, and a finished root may remain
    // untaken; both are released here.
    ~Decoder() {
        for (Frame &frame : stack_) Release(frame);
        if (root_ != nullptr) CFRelease(root_);
    }

    static void OnStart(void *self, const XML_Char *name, const XML_Char **attributes) {
        static_cast<Decoder *>(self)->start(name, attributes);
    }
    static void OnEnd(void *self, const XML_Char *) { static_cast<Decoder *>(self)->end(); }
    static void OnText(void *self, const XML_Char *text, int length) {
        static_cast<Decoder *>(self)->text(text, static_cast<size_t>(length));
    }
    static void OnDoctype(void *self, const XML_Char *, const XML_Char *, const XML_Char *,
                          int hasInternalSubset) {
        auto *decoder = static_cast<Decoder *>(self);
        if (hasInternalSubset) decoder->refuse();
    }
    // expat calls this when it passes over an entity reference without expanding it; going on
    // would drop that part of the content unnoticed.
    static void OnSkippedEntity(void *self, const XML_Char *, int) { static_cast<Decoder *>(self)->refuse(); }

    // Moves the root's reference to the caller and clears root_, so the destructor does not
    // release it as well.
    CFPropertyListRef take() {
        if (refused_ || !stack_.empty() || root_ == nullptr) return nullptr;
        return std::exchange(root_, nullptr);
    }

  private:
    static void Release(Frame &frame) {
        for (CFTypeRef v : frame.values) CFRelease(v);
        for (CFTypeRef k : frame.keys) CFRelease(k);
        frame.values.clear();
        frame.keys.clear();
    }

    // XML_FALSE makes the stop final, so XML_Parse reports an error. expat may still deliver a
    // callback afterwards, such as the end of an empty element refused at its start, which is why
    // start, text and end test refused_ first.
    void refuse() {
        if (!refused_) {
            refused_ = true;
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    size_t depth() const {
        size_t n = 0;
        for (const Frame &f : stack_) n += f.kind == Kind::kDict || f.kind == Kind::kArray;
        return n;
    }

    void start(const XML_Char *name, const XML_Char **attributes) {
        static const struct {
            const char *name;
            Kind kind;
        } kNames[] = {{"plist", Kind::kPlist}, {"dict", Kind::kDict},     {"array", Kind::kArray},
                      {"key", Kind::kKey},     {"string", Kind::kString}, {"integer", Kind::kInteger},
                      {"real", Kind::kReal},   {"date", Kind::kDate},     {"data", Kind::kData},
                      {"true", Kind::kTrue},   {"false", Kind::kFalse}};
        if (refused_) return;
        const Kind *kind = nullptr;
        for (const auto &entry : kNames) {
            if (std::strcmp(entry.name, name) == 0) kind = &entry.kind;
        }
        if (kind == nullptr || root_ != nullptr) return refuse();
        // The attribute list ends with a null entry, so a non-null first entry means there are
        // attributes. They are accepted on plist alone.
        if (*kind != Kind::kPlist && attributes[0] != nullptr) return refuse();
        // The outermost element may be a bare value without a plist around it, but not a key.
        if (stack_.empty()) {
            if (*kind == Kind::kKey) return refuse();
        } else {
            Frame &parent = stack_.back();
            switch (parent.kind) {
                case Kind::kPlist:
                    if (*kind == Kind::kPlist || *kind == Kind::kKey || !parent.values.empty())
                        return refuse();
                    break;
                case Kind::kArray:
                    if (*kind == Kind::kPlist || *kind == Kind::kKey) return refuse();
                    break;
                case Kind::kDict:
                    // Equal counts mean a key is due; one key more than values means its value is
                    // due. After a first key the counts are 1 and 0, so a second key is refused.
                    if (*kind == Kind::kPlist ||
                        (*kind == Kind::kKey) != (parent.keys.size() == parent.values.size())) {
                        return refuse();
                    }
                    break;
                default:
                    return refuse();  // an element inside text
            }
        }
        if ((*kind == Kind::kDict || *kind == Kind::kArray) && depth() >= kNestingLimit) return refuse();
        stack_.push_back(Frame{*kind, {}, {}, {}});
    }

    // expat may split one run of text over several calls, hence the append. Directly inside plist,
    // dict and array only whitespace may stand.
    void text(const XML_Char *text, size_t length) {
        if (refused_ || stack_.empty()) return;
        Frame &top = stack_.back();
        if (top.kind == Kind::kPlist || top.kind == Kind::kDict || top.kind == Kind::kArray) {
            for (size_t i = 0; i < length; ++i) {
                if (!IsSpace(text[i])) return refuse();
            }
            return;
        }
        top.text.append(text, length);
    }

    // Each case leaves value as an owned reference or null. The frame's own references are dropped
    // after the switch, so a case that returns early must release them itself.
    void end() {
        if (refused_) return;
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        CFTypeRef value = nullptr;
        switch (frame.kind) {
            case Kind::kPlist:
                if (frame.values.size() != 1) {
                    Release(frame);
                    return refuse();
                }
                // The reference moves from the frame to value; without the clear, Release would
                // drop it.
                value = frame.values[0];
                frame.values.clear();
                break;
            case Kind::kArray:
                value = CFArrayCreate(kCFAllocatorDefault, frame.values.data(),
                                      static_cast<CFIndex>(frame.values.size()), &kCFTypeArrayCallBacks);
                break;
            case Kind::kDict: {
                // The counts differ here when the last key has no value.
                if (frame.keys.size() != frame.values.size()) {
                    Release(frame);
                    return refuse();
                }
                CFMutableDictionaryRef dict = CFDictionaryCreateMutable(
                    kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
                // The dict retains what it stores, so the frame's references can go afterwards. A
                // repeated key replaces the earlier value: the last one wins.
                for (size_t i = 0; i < frame.keys.size(); ++i)
                    CFDictionarySetValue(dict, frame.keys[i], frame.values[i]);
                value = dict;
                break;
            }
            case Kind::kKey:
            case Kind::kString:
                // expat delivers text as UTF-8 whatever the document's encoding. Strings and keys
                // keep their surrounding whitespace, unlike numbers and dates.
                value = CFStringCreateWithBytes(
                    kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(frame.text.data()),
                    static_cast<CFIndex>(frame.text.size()), kCFStringEncodingUTF8, false);
                break;
            case Kind::kInteger:
                value = DecodeInteger(frame.text);
                break;
            case Kind::kReal:
                value = DecodeReal(frame.text);
                break;
            case Kind::kDate:
                value = DecodeDate(frame.text);
                break;
            case Kind::kData:
                value = DecodeData(frame.text);
                break;
            case Kind::kTrue:
            case Kind::kFalse:
                // Any text inside, even a space, leaves value null and so refuses the document.
                // The retain makes the shared constant an owned reference like the other values.
                if (frame.text.empty())
                    value = CFRetain(frame.kind == Kind::kTrue ? kCFBooleanTrue : kCFBooleanFalse);
                break;
        }
        Release(frame);
        if (value == nullptr) return refuse();
        if (stack_.empty()) {
            root_ = value;
        } else if (frame.kind == Kind::kKey) {
            stack_.back().keys.push_back(value);
        } else {
            stack_.back().values.push_back(value);
        }
    }

    XML_Parser parser_;
    std::vector<Frame> stack_;
    CFTypeRef root_ = nullptr;
    bool refused_ = false;
};

}  // namespace

ExpatResult DecodeWithExpat(const uint8_t *bytes, size_t size) {
    ExpatResult result = {false, nullptr};
    // XML_Parse takes its length as an int, so a larger size could not be passed on intact.
    if (size > INT_MAX) return result;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return result;
    {
        // The inner scope destroys the decoder, with whatever it still holds, before the parser it
        // points to is freed.
        Decoder decoder(parser);
        XML_SetUserData(parser, &decoder);
        XML_SetElementHandler(parser, Decoder::OnStart, Decoder::OnEnd);
        XML_SetCharacterDataHandler(parser, Decoder::OnText);
        XML_SetStartDoctypeDeclHandler(parser, Decoder::OnDoctype);
        XML_SetSkippedEntityHandler(parser, Decoder::OnSkippedEntity);
        // XML_TRUE marks the buffer as the final piece, so a truncated document is an error.
        XML_Status status =
            XML_Parse(parser, reinterpret_cast<const char *>(bytes), static_cast<int>(size), XML_TRUE);
        result.wellFormed = status == XML_STATUS_OK;
        if (result.wellFormed) result.plist = decoder.take();
    }
    XML_ParserFree(parser);
    return result;
}

}  // namespace plist_fuzz
