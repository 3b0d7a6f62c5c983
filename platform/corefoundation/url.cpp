// URLs: a URL is its string plus an optional base URL that completes a relative reference. File URLs
// also keep their decoded path, so that turning them back into file-system paths parses nothing.
//
// Invariants:
// - text holds only characters allowed in a URL; every other byte of a path is percent-escaped, and
//   every '%' in text starts a valid escape;
// - a URL with a scheme has no base;
// - a relative reference is a file URL when its base is one, or when it has no base (a bare path);
// - every loop is bounded by the length of the text (and of the base chain that the caller built).
#include <cstring>

#include "string_internal.h"
#include "url_internal.h"

namespace cf {
namespace {

// No real offset can equal this value, so queryStart and fragmentStart need no separate flag.
// Offset 0 stays meaningful: the text "?q" has its query at 0.
constexpr size_t kNone = static_cast<size_t>(-1);

// Where the components of a URL's text begin and end (RFC 3986 syntax).
struct UrlParts {
    // Counts the characters before the ':', which sits at text[schemeLength].
    size_t schemeLength;  // 0: a relative reference
    bool hasAuthority;
    size_t authorityStart, authorityEnd;
    size_t pathStart, pathEnd;  // pathEnd is where the query or fragment starts, or the end
    size_t queryStart;          // kNone when there is no query ('?' included when there is)
    size_t fragmentStart;       // kNone when there is no fragment ('#' included when there is)
};

}  // namespace
}  // namespace cf

// Built only by CreateFromText and not changed afterwards. It owns a reference to string and to
// baseURL and the two malloc'ed buffers text and path; FinalizeUrl gives all four back.
struct __CFURL {
    CFRuntimeBase base;
    CFStringRef string;
    CFURLRef baseURL;
    char *text;  // the URL string as ASCII bytes, not NUL-terminated
    size_t textLength;
    char *path;  // file URLs: the decoded path (may hold a NUL from "%00"); null when empty
    size_t pathLength;
    // Offsets into text, not pointers, so what was parsed from the caller's buffer also holds for
    // the copy.
    cf::UrlParts parts;
    bool isFile;
};

namespace cf {
namespace {

bool IsAlpha(unsigned char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool IsHexDigit(unsigned char c) noexcept {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreserved(unsigned char c) noexcept {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// strchr also finds the terminating NUL, so without the zero test a NUL byte would count as a
// delimiter.
bool IsSubDelimiter(unsigned char c) noexcept { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }
// Characters a path keeps as they are; ':' only where it cannot be mistaken for a scheme's end.
bool StaysInPath(unsigned char c, bool escapeColon) noexcept {
    // '%', '?' and '#' are absent on purpose: in a file name they are plain characters, and left
    // bare they would start an escape or end the path.
    return IsUnreserved(c) || IsSubDelimiter(c) || c == '@' || c == '/' || (c == ':' && !escapeColon);
}
bool IsUrlCharacter(unsigned char c) noexcept {
    return IsUnreserved(c) || IsSubDelimiter(c) || (c != 0 && std::strchr(":/?#[]@%", c) != nullptr);
}
// The caller must have checked IsHexDigit. Setting bit 0x20 folds upper case to lower: 'F' (0x46)
// becomes 'f' (0x66), and 0x66 - 0x61 + 10 is 15.
int HexValue(unsigned char c) noexcept {
    if (IsDigit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
char LowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Only s is folded, so word must be lower case. Both must end together: "files" stops at the end
// of "file" with i = 4 and n = 5, which is no match.
bool EqualsIgnoringCase(const char *s, size_t n, const char *word) noexcept {
    size_t i = 0;
    for (; i < n && word[i] != '\0'; ++i) {
        if (LowerAscii(s[i]) != word[i]) return false;
    }
    return i == n && word[i] == '\0';
}

const __CFURL *AsUrl(CFURLRef url) noexcept { return IsType(url, kTypeURL) ? url : nullptr; }

// Allowed characters only, and every '%' followed by two hex digits.
bool IsValidText(const char *text, size_t length) noexcept {
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!IsUrlCharacter(c)) return false;
        if (c == '%') {
            // The remaining length is tested first, so the two digits are never read past the end:
            // "%4" at the end of the text is refused.
            if (length - i < 3 || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
            i += 2;
        }
    }
    return true;
}

UrlParts ParseParts(const char *text, size_t length) noexcept {
    UrlParts parts{0, false, 0, 0, 0, 0, kNone, kNone};
    if (length > 0 && IsAlpha(text[0])) {
        size_t i = 1;
        while (i < length &&
               (IsAlpha(text[i]) || IsDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
            ++i;
        }
        // Without a ':' right after the run there is no scheme: "a/b:c" stops at the '/' and stays
        // a relative reference.
        if (i < length && text[i] == ':') parts.schemeLength = i;
    }
    size_t at = parts.schemeLength == 0 ? 0 : parts.schemeLength + 1;
    // at is at most length here, because the ':' counted above lies inside the text, so the
    // subtraction cannot wrap.
    if (length - at >= 2 && text[at] == '/' && text[at + 1] == '/') {
        parts.hasAuthority = true;
        at += 2;
        parts.authorityStart = at;
        while (at < length && text[at] != '/' && text[at] != '?' && text[at] != '#') ++at;
        parts.authorityEnd = at;
    }
    parts.pathStart = at;
    while (at < length && text[at] != '?' && text[at] != '#') ++at;
    parts.pathEnd = at;
    // The path loop stops at the first '?' or '#'. In "a#b?c" that is the '#', so the later '?'
    // belongs to the fragment and there is no query.
    if (at < length && text[at] == '?') {
        parts.queryStart = at;
        while (at < length && text[at] != '#') ++at;
    }
    // Whatever is left now starts with '#'.
    if (at < length) parts.fragmentStart = at;
    return parts;
}

// Percent escapes decoded; the text was validated, so every '%' starts a full escape.
void AppendDecoded(RawVector<char> &out, bool &ok, const char *text, size_t length) noexcept {
    // Decoding never lengthens the text, so this one reservation covers every write below, which
    // stores past the current size before raising it.
    if (!out.reserve(out.size() + length)) {
        ok = false;
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '%') {
            // "%2F" gives 2 * 16 + 15 = 47, a '/'. Once decoded it cannot be told from a
            // separator.
            c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        }
        out[out.size()] = c;
        out.setSize(out.size() + 1);
    }
}

// Escapes byte by byte, so "a b" becomes "a%20b" and a UTF-8 "é" becomes "%C3%A9". A '%' in the
// input becomes "%25": the input is a raw path, never text that is already escaped. A failed put
// is not reported here; CreateFromBuffer finds it through failed().
void AppendEscaped(ByteBuffer &out, const char *bytes, size_t length, bool escapeColon) noexcept {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
        // Must be unsigned: a negative char would make c >> 4 index outside kHex.
        auto c = static_cast<unsigned char>(bytes[i]);
        if (StaysInPath(c, escapeColon)) {
            out.put(static_cast<char>(c));
        } else {
            const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
            out.put(escape, 3);
        }
    }
}

bool HostNamesThisMachine(const char *text, const UrlParts &parts) noexcept {
    if (!parts.hasAuthority) return true;
    size_t length = parts.authorityEnd - parts.authorityStart;
    return length == 0 || EqualsIgnoringCase(text + parts.authorityStart, length, "localhost");
}

// Parses and checks the text and builds the URL around a copy of it.
CFURLRef CreateFromText(const char *text, size_t length, CFURLRef baseURL) noexcept {
    // Must come first, since isFile is read from the base below.
    if (baseURL != nullptr && AsUrl(baseURL) == nullptr) return nullptr;
    // Must precede the decoding, which reads two digits after every '%' without checking them.
    if (!IsValidText(text, length)) return nullptr;
    UrlParts parts = ParseParts(text, length);
    // Cleared before isFile is worked out and before the retain, which keeps the rule that a URL
    // with a scheme has no base.
    if (parts.schemeLength != 0) baseURL = nullptr;
    // The host test applies to relative references too, so "//server/a" without a base is not a
    // file URL.
    bool isFile = HostNamesThisMachine(text, parts) &&
                  (parts.schemeLength != 0 ? EqualsIgnoringCase(text, parts.schemeLength, "file")
                                           : baseURL == nullptr || baseURL->isFile);

    RawVector<char> path;
    bool ok = true;
    if (isFile) AppendDecoded(path, ok, text + parts.pathStart, parts.pathEnd - parts.pathStart);
    // malloc(0) may return null, which would look like running out of memory; hence at least one
    // byte.
    char *textCopy = static_cast<char *>(std::malloc(length == 0 ? 1 : length));
    CFStringRef string = CreateStringFromUtF8(reinterpret_cast<const unsigned char *>(text), length, false);
    auto *url = NewObject<__CFURL>(kTypeURL);
    // All the allocations are checked together, before any field is set. The object is therefore
    // freed as plain memory, and free accepts the null ones.
    if (!ok || textCopy == nullptr || string == nullptr || url == nullptr) {
        std::free(textCopy);
        if (string != nullptr) CFRelease(string);
        std::free(url);
        return nullptr;
    }
    if (length != 0) std::memcpy(textCopy, text, length);
    url->string = string;
    // The URL holds its own reference, so bare pointers along the base chain stay valid as long as
    // the URL lives.
    url->baseURL = baseURL != nullptr ? static_cast<CFURLRef>(CFRetain(baseURL)) : nullptr;
    url->text = textCopy;
    url->textLength = length;
    // The size is read before take() hands the buffer over to the URL, which frees it in
    // FinalizeUrl.
    url->pathLength = path.size();
    url->path = path.take();
    url->parts = parts;
    url->isFile = isFile;
    return url;
}

// Builders call put without checking each result; this is the one place where a failure during
// building turns into null.
CFURLRef CreateFromBuffer(ByteBuffer &text, CFURLRef baseURL) noexcept {
    if (text.failed()) return nullptr;
    return CreateFromText(reinterpret_cast<const char *>(text.data()), text.size(), baseURL);
}

// A file URL from path bytes: an absolute path becomes "file://" and the escaped path and drops the
// base; a relative one stays relative and needs a file base, or none.
CFURLRef CreateFromPathBytes(const char *path, size_t length, bool isDirectory, CFURLRef baseURL) noexcept {
    // Also keeps path[0] and path[length - 1] below within the buffer.
    if (length == 0) return nullptr;
    bool absolute = path[0] == '/';
    if (absolute) {
        baseURL = nullptr;
    } else if (baseURL != nullptr && (AsUrl(baseURL) == nullptr || !baseURL->isFile)) {
        return nullptr;
    }
    // "a/b//" becomes "a/b", while "/" keeps its only slash. The trailing slash is what later
    // marks a directory, so a file must not have one.
    if (!isDirectory) {
        while (length > 1 && path[length - 1] == '/') --length;
    }
    ByteBuffer text;
    // Gives an empty authority, so even the path "//x" is read back as a path and not as a host.
    if (absolute) text.put("file://");
    AppendEscaped(text, path, length, !absolute);
    if (isDirectory && path[length - 1] != '/') text.put('/');
    return CreateFromBuffer(text, baseURL);
}

// Looks at the decoded path, which only file URLs have; for others the length is 0 and the answer
// false.
bool IsAbsolutePath(const __CFURL *url) noexcept { return url->pathLength > 0 && url->path[0] == '/'; }

// The decoded path joined along the base chain, each base's path being the folder of the one below.
bool ComposeFilePath(const __CFURL *url, bool resolveAgainstBase, RawVector<char> &out) noexcept {
    RawVector<const __CFURL *> chain;
    if (!chain.push(url)) return false;
    while (resolveAgainstBase && !IsAbsolutePath(chain.back()) && chain.back()->baseURL != nullptr) {
        if (!chain.push(chain.back()->baseURL)) return false;
    }
    out.clear();
    for (size_t i = chain.size(); i-- > 0;) {
        const __CFURL *link = chain[i];
        // An empty path must not add a separator, or it would turn the file path before it into a
        // folder path.
        if (link->pathLength == 0) continue;
        if (!out.empty() && out.back() != '/' && !out.push('/')) return false;
        if (!out.append(link->path, link->pathLength)) return false;
    }
    return true;
}

// Text of a file URL for a composed path: absolute paths get the scheme, relative ones stay bare.
CFURLRef CreateFileUrlForPath(const RawVector<char> &path, const char *suffix, size_t suffixLength) noexcept {
    bool absolute = !path.empty() && path[0] == '/';
    ByteBuffer text;
    if (absolute) text.put("file://");
    // The path is decoded, so it is escaped again here. The suffix is a query and fragment in URL
    // form, and escaping it would damage its '%', '?' and '#'.
    AppendEscaped(text, path.data(), path.size(), !absolute);
    text.put(suffix, suffixLength);
    return CreateFromBuffer(text, nullptr);
}

// RFC 3986 section 5.2.4, over a copy of the path that the algorithm may rewrite in place.
bool AppendWithoutDotSegments(ByteBuffer &text, const char *path, size_t length) noexcept {
    RawVector<char> in, out;
    if (!in.append(path, length) || !out.reserve(length)) return false;
    auto startsWith = [&](size_t i, const char *word) {
        size_t n = std::strlen(word);
        return length - i >= n && std::memcmp(in.data() + i, word, n) == 0;
    };
    auto isRest = [&](size_t i, const char *word) {
        return length - i == std::strlen(word) && startsWith(i, word);
    };
    // Takes the last segment with its leading slash: "/a/b" becomes "/a". On empty output it does
    // nothing, so surplus ".." segments cannot climb above the root.
    auto dropLastSegment = [&] {
        while (!out.empty() && out.back() != '/') out.pop();
        if (!out.empty()) out.pop();
    };
    // For "/a/b/../c" the output grows to "/a/b", the "/../" cuts it back to "/a", and "/c" is
    // then appended, giving "/a/c".
    size_t i = 0;
    while (i < length) {
        if (startsWith(i, "../")) {
            i += 3;
        } else if (startsWith(i, "./") || startsWith(i, "/./")) {
            // Both cases skip two characters: "./b" leaves "b", and "/./b" leaves "/b" with the
            // slash that starts the next segment.
            i += 2;
        } else if (isRest(i, "/.")) {
            // Overwrites the final dot, so that the rest is "/" and the next round emits it;
            // "/a/." ends as "/a/".
            in[++i] = '/';
        } else if (startsWith(i, "/../")) {
            // Stops on the second slash, which starts the segment that follows.
            i += 3;
            dropLastSegment();
        } else if (isRest(i, "/..")) {
            i += 2;
            in[i] = '/';
            dropLastSegment();
        } else if (isRest(i, ".") || isRest(i, "..")) {
            i = length;
        } else {
            // The leading slash goes with its segment. At least one character is consumed each
            // time, so the loop always advances.
            size_t end = i + (in[i] == '/' ? 1 : 0);
            while (end < length && in[end] != '/') ++end;
            (void)out.append(in.data() + i, end - i);  // room reserved: out never outgrows the input
            i = end;
        }
    }
    text.put(out.data(), out.size());
    return true;
}

// A relative reference of another scheme resolved as RFC 3986 section 5.2.2 says.
CFURLRef CreateResolvedReference(const __CFURL *url, const __CFURL *absoluteBase) noexcept {
    // r and rp are the reference, b and bp the base. The reference has no scheme, since a URL with
    // one never keeps a base.
    const char *r = url->text;
    const UrlParts &rp = url->parts;
    const char *b = absoluteBase->text;
    const UrlParts &bp = absoluteBase->parts;
    ByteBuffer text;
    bool ok = true;
    if (rp.hasAuthority) {
        // The extra character is the ':'.
        if (bp.schemeLength != 0) text.put(b, bp.schemeLength + 1);
        text.put(r, rp.pathStart);
        ok = AppendWithoutDotSegments(text, r + rp.pathStart, rp.pathEnd - rp.pathStart);
    } else {
        // Scheme and authority of the base, everything before its path.
        text.put(b, bp.pathStart);
        if (rp.pathEnd == rp.pathStart) {
            text.put(b + bp.pathStart, bp.pathEnd - bp.pathStart);
            // The base's query is inherited only when the reference has neither a path nor a
            // query. The base's fragment is never taken over.
            if (rp.queryStart == kNone && bp.queryStart != kNone) {
                size_t queryEnd = bp.fragmentStart != kNone ? bp.fragmentStart : absoluteBase->textLength;
                text.put(b + bp.queryStart, queryEnd - bp.queryStart);
            }
        } else if (r[rp.pathStart] == '/') {
            ok = AppendWithoutDotSegments(text, r + rp.pathStart, rp.pathEnd - rp.pathStart);
        } else {
            ByteBuffer merged;
            if (bp.hasAuthority && bp.pathEnd == bp.pathStart) {
                merged.put('/');
            } else {
                // Keeps the base path up to and including its last slash: "../g" on "/b/c/d"
                // merges to "/b/c/../g" and then reduces to "/b/g".
                size_t keep = bp.pathEnd;
                while (keep > bp.pathStart && b[keep - 1] != '/') --keep;
                merged.put(b + bp.pathStart, keep - bp.pathStart);
            }
            merged.put(r + rp.pathStart, rp.pathEnd - rp.pathStart);
            ok = !merged.failed() &&
                 AppendWithoutDotSegments(text, reinterpret_cast<const char *>(merged.data()), merged.size());
        }
    }
    // The reference's own query and fragment, copied as they stand.
    text.put(r + rp.pathEnd, url->textLength - rp.pathEnd);
    return ok ? CreateFromBuffer(text, nullptr) : nullptr;
}

// The path's text without its trailing slashes; the root keeps its one slash.
size_t TrimmedPathEnd(const __CFURL *url) noexcept {
    // "/a/b//" ends after the 'b'. An empty path gives pathStart, which callers use to recognise
    // it.
    size_t end = url->parts.pathEnd;
    while (end - url->parts.pathStart > 1 && url->text[end - 1] == '/') --end;
    return end;
}

// Null also when the escapes do not decode to UTF-8, as with "%FF".
CFStringRef CreateStringFromDecoded(const char *text, size_t length) noexcept {
    RawVector<char> decoded;
    bool ok = true;
    AppendDecoded(decoded, ok, text, length);
    if (!ok) return nullptr;
    return CreateStringFromUtF8(reinterpret_cast<const unsigned char *>(decoded.data()), decoded.size(),
                                false);
}

void FinalizeUrl(CFTypeRef cf) noexcept {
    auto *url = static_cast<const __CFURL *>(cf);
    CFRelease(url->string);
    if (url->baseURL != nullptr) CFRelease(url->baseURL);
    std::free(url->text);
    std::free(url->path);
}

bool EqualUrLs(CFTypeRef a, CFTypeRef b) noexcept {
    auto *x = static_cast<const __CFURL *>(a);
    auto *y = static_cast<const __CFURL *>(b);
    if (x->textLength != y->textLength || std::memcmp(x->text, y->text, x->textLength) != 0) return false;
    // With at least one base null, the pointers match only when both are.
    if (x->baseURL == nullptr || y->baseURL == nullptr) return x->baseURL == y->baseURL;
    return CFEqual(x->baseURL, y->baseURL);
}

// Leaves the base out, which is allowed: equal URLs have equal text and so equal hashes. The same
// text on different bases collides, and EqualUrLs tells them apart.
CFHashCode HashUrl(CFTypeRef cf) noexcept {
    auto *url = static_cast<const __CFURL *>(cf);
    UInt64 h = 0xcbf29ce484222325ULL;  // FNV-1a over the text, then spread
    for (size_t i = 0; i < url->textLength; ++i) {
        h = (h ^ static_cast<unsigned char>(url->text[i])) * 0x100000001b3ULL;
    }
    return MixHash(h);
}

CFStringRef CopyUrlDescription(CFTypeRef cf) noexcept {
    return static_cast<CFStringRef>(CFRetain(static_cast<const __CFURL *>(cf)->string));
}

}  // namespace

const RuntimeClass kURLClass = {"CFURL", FinalizeUrl, EqualUrLs, HashUrl, CopyUrlDescription};

// Measures first, then writes. Both passes must convert every unit, so a string with no UTF-8 form
// is refused instead of cut short. The result ends in a NUL that size() counts, hence the size() -
// 1 in the callers.
bool CopyUtF8(CFStringRef string, RawVector<char> &out) noexcept {
    if (!IsType(string, kTypeString)) return false;
    CFIndex length = CFStringGetLength(string);
    CFIndex needed = 0;
    if (CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, nullptr, 0,
                         &needed) != length ||
        needed < 0 || !out.reserve(static_cast<size_t>(needed) + 1)) {
        return false;
    }
    CFIndex used = 0;
    if (CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                         reinterpret_cast<UInt8 *>(out.data()), needed, &used) != length ||
        used != needed) {
        return false;
    }
    out.setSize(static_cast<size_t>(used));
    return out.push('\0');
}

FilePathStatus CopyFilePath(CFURLRef url, bool resolveAgainstBase, RawVector<char> &out) noexcept {
    const __CFURL *u = AsUrl(url);
    if (u == nullptr || !u->isFile) return FilePathStatus::kNotFileUrl;
    if (!ComposeFilePath(u, resolveAgainstBase, out)) return FilePathStatus::kNoMemory;
    // A NUL decoded from "%00" would end the path early for C callers and name a different file,
    // so such a path is refused.
    if (!out.empty() && std::memchr(out.data(), '\0', out.size()) != nullptr)
        return FilePathStatus::kUnrepresentable;
    return out.push('\0') ? FilePathStatus::kOk : FilePathStatus::kNoMemory;
}

}  // namespace cf

CFTypeID CFURLGetTypeID(void) noexcept { return cf::kTypeURL; }

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef urlString, CFURLRef baseURL) noexcept {
    cf::RawVector<char> text;
    if (!cf::CopyUtF8(urlString, text)) return nullptr;
    // Nothing is escaped on this route: a string with a space or a non-ASCII character gives null.
    return cf::CreateFromText(text.data(), text.size() - 1, baseURL);
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory) noexcept {
    return CFURLCreateWithFileSystemPathRelativeToBase(allocator, filePath, pathStyle, isDirectory, nullptr);
}

CFURLRef CFURLCreateWithFileSystemPathRelativeToBase(CFAllocatorRef, CFStringRef filePath,
                                                     CFURLPathStyle pathStyle, Boolean isDirectory,
                                                     CFURLRef baseURL) noexcept {
    if (pathStyle != kCFURLPOSIXPathStyle) return nullptr;
    cf::RawVector<char> path;
    if (!cf::CopyUtF8(filePath, path)) return nullptr;
    return cf::CreateFromPathBytes(path.data(), path.size() - 1, isDirectory, baseURL);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8 *buffer,
                                                 CFIndex bufLen, Boolean isDirectory) noexcept {
    return CFURLCreateFromFileSystemRepresentationRelativeToBase(allocator, buffer, bufLen, isDirectory,
                                                                 nullptr);
}

CFURLRef CFURLCreateFromFileSystemRepresentationRelativeToBase(CFAllocatorRef, const UInt8 *buffer,
                                                               CFIndex bufLen, Boolean isDirectory,
                                                               CFURLRef baseURL) noexcept {
    if (buffer == nullptr || bufLen <= 0) return nullptr;
    // Callers often count the terminating NUL; the path ends at the first one either way.
    const void *nul = std::memchr(buffer, '\0', static_cast<size_t>(bufLen));
    size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const UInt8 *>(nul) - buffer)
                                   : static_cast<size_t>(bufLen);
    // Escaping turns any byte into valid ASCII text, so bad UTF-8 would go unnoticed later. The
    // string serves only as this test.
    CFStringRef check = cf::CreateStringFromUtF8(buffer, length, false);  // refuses invalid UTF-8
    if (check == nullptr) return nullptr;
    CFRelease(check);
    return cf::CreateFromPathBytes(reinterpret_cast<const char *>(buffer), length, isDirectory, baseURL);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8 *buffer,
                                         CFIndex maxBufLen) noexcept {
    if (buffer == nullptr || maxBufLen <= 0) return false;
    cf::RawVector<char> path;
    if (cf::CopyFilePath(url, resolveAgainstBase, path) != cf::FilePathStatus::kOk) return false;
    // The size includes the NUL: a path of four bytes needs a buffer of five. On failure the
    // buffer is left untouched.
    if (path.size() > static_cast<size_t>(maxBufLen)) return false;
    std::memcpy(buffer, path.data(), path.size());
    return true;
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory) noexcept {
    const __CFURL *u = cf::AsUrl(url);
    cf::RawVector<char> component;
    // Size 1 is the NUL alone, an empty component.
    if (u == nullptr || !cf::CopyUtF8(pathComponent, component) || component.size() == 1) return nullptr;
    const cf::UrlParts &parts = u->parts;
    cf::ByteBuffer text;
    text.put(u->text, parts.pathEnd);
    bool emptyPath = parts.pathEnd == parts.pathStart;
    if (emptyPath ? parts.hasAuthority : u->text[parts.pathEnd - 1] != '/') text.put('/');
    // Slashes in the component are kept, so it may span several folders; a '%' in it becomes
    // "%25".
    cf::AppendEscaped(text, component.data(), component.size() - 1, parts.schemeLength == 0);
    // size() - 2 is the last character before the NUL.
    if (isDirectory && component[component.size() - 2] != '/') text.put('/');
    text.put(u->text + parts.pathEnd, u->textLength - parts.pathEnd);
    return cf::CreateFromBuffer(text, u->baseURL);
}

CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef, CFURLRef url) noexcept {
    const __CFURL *u = cf::AsUrl(url);
    if (u == nullptr) return nullptr;
    const char *t = u->text;
    const cf::UrlParts &parts = u->parts;
    size_t end = cf::TrimmedPathEnd(u);
    cf::ByteBuffer text;
    text.put(t, parts.pathStart);
    if (end == parts.pathStart) {
        // With an authority the empty path stands for the root, which has no parent; otherwise it
        // stands for the base's folder, so one level up is needed.
        text.put(parts.hasAuthority ? "/" : "../");
    } else if (end - parts.pathStart == 1 && t[parts.pathStart] == '/') {
        text.put('/');
    } else {
        size_t segment = end;
        while (segment > parts.pathStart && t[segment - 1] != '/') --segment;
        size_t segmentLength = end - segment;
        if (segmentLength == 2 && t[segment] == '.' && t[segment + 1] == '.') {
            // The parent of a path ending in ".." lies one more level up.
            text.put(t + parts.pathStart, end - parts.pathStart);
            // Cutting off the ".." would go down instead of up: the parent of "/a/.." is
            // "/a/../../".
            text.put("/../");
        } else if (segmentLength == 1 && t[segment] == '.') {
            // "a/." names the folder "a" itself, so its parent is "a/../".
            text.put(t + parts.pathStart, segment - parts.pathStart);
            text.put("../");
        } else if (segment == parts.pathStart) {
            text.put("./");  // the folder a lone relative name is in
        } else {
            // Keeps the slash before the segment: "/a/b/" becomes "/a/".
            text.put(t + parts.pathStart, segment - parts.pathStart);
        }
    }
    text.put(t + parts.pathEnd, u->textLength - parts.pathEnd);
    return cf::CreateFromBuffer(text, u->baseURL);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) noexcept {
    const __CFURL *u = cf::AsUrl(anURL);
    if (u == nullptr || !u->isFile || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
    // Returns the URL's own path without its base, and without trailing slashes: "/a/b/" gives
    // "/a/b", while "/" stays.
    size_t length = u->pathLength;
    while (length > 1 && u->path[length - 1] == '/') --length;
    return cf::CreateStringFromUtF8(reinterpret_cast<const unsigned char *>(u->path), length, false);
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) noexcept {
    const __CFURL *u = cf::AsUrl(url);
    if (u == nullptr) return nullptr;
    size_t end = cf::TrimmedPathEnd(u);
    size_t start = end;
    while (start > u->parts.pathStart && u->text[start - 1] != '/') --start;
    // After trimming, a path ends in a slash only when it is that one slash. An empty path keeps
    // start equal to end.
    if (start == end && end > u->parts.pathStart) --start;  // the root's name is "/"
    return cf::CreateStringFromDecoded(u->text + start, end - start);
}

CFStringRef CFURLGetString(CFURLRef anURL) noexcept {
    const __CFURL *u = cf::AsUrl(anURL);
    // Not retained: the string belongs to the URL and the caller must not release it.
    return u != nullptr ? u->string : nullptr;
}

CFURLRef CFURLGetBaseURL(CFURLRef anURL) noexcept {
    const __CFURL *u = cf::AsUrl(anURL);
    // Borrowed from the URL as well.
    return u != nullptr ? u->baseURL : nullptr;
}

CFURLRef CFURLCopyAbsoluteURL(CFURLRef relativeURL) noexcept {
    const __CFURL *u = cf::AsUrl(relativeURL);
    if (u == nullptr) return nullptr;
    // Retained, so the caller owns a reference whether or not a new URL was made.
    if (u->baseURL == nullptr) return static_cast<CFURLRef>(CFRetain(u));
    if (u->isFile) {
        cf::RawVector<char> path;
        if (!cf::ComposeFilePath(u, true, path)) return nullptr;
        return cf::CreateFileUrlForPath(path, u->text + u->parts.pathEnd, u->textLength - u->parts.pathEnd);
    }
    // The base may be relative itself, so it is resolved first; the recursion ends at a URL
    // without a base. The result is owned here and released once its text has been used.
    CFURLRef absoluteBase = CFURLCopyAbsoluteURL(u->baseURL);
    if (absoluteBase == nullptr) return nullptr;
    CFURLRef resolved = cf::CreateResolvedReference(u, absoluteBase);
    CFRelease(absoluteBase);
    return resolved;
}

CFStringRef CFURLCopyScheme(CFURLRef anURL) noexcept {
    const __CFURL *u = cf::AsUrl(anURL);
    if (u == nullptr) return nullptr;
    // A relative reference takes the scheme of the nearest base that has one, in the letter case
    // it was written in.
    if (u->parts.schemeLength == 0) return u->baseURL != nullptr ? CFURLCopyScheme(u->baseURL) : nullptr;
    return cf::CreateStringFromUtF8(reinterpret_cast<const unsigned char *>(u->text), u->parts.schemeLength,
                                    false);
}

Boolean CFURLHasDirectoryPath(CFURLRef anURL) noexcept {
    const __CFURL *u = cf::AsUrl(anURL);
    if (u == nullptr) return false;
    // An empty path refers to the base's own path, so the base decides. This also keeps pathEnd -
    // 1 below inside the path.
    if (u->parts.pathEnd == u->parts.pathStart)
        return u->baseURL != nullptr && CFURLHasDirectoryPath(u->baseURL);
    // Judged by the text alone, without asking the file system.
    return u->text[u->parts.pathEnd - 1] == '/';
}
