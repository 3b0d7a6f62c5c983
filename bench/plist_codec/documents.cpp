/*
 * Builds XML property lists as strings for benchmarks to parse. Each builder starts from the
 * shared header with an open root array, appends entries until the text reaches the target size,
 * then closes the array and the plist. An element count is kept beside the text, so any change to
 * what an entry contains must change its increment too.
 */
#include "documents.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr const char *kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// A small deterministic generator, so every run measures the same bytes.
struct Random {
    // Must never be zero: shifts and xors of zero give zero, so the sequence would stay there.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // n must not be zero; the result lies in 0..n-1.
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

std::string Base64(const unsigned char *bytes, size_t n) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for absent bytes: the
    // single byte 0x4D gives v = 0x4D0000, digits 19 and 16, hence "TQ==".
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = bytes[i] << 16;
        if (i + 1 < n) v |= bytes[i + 1] << 8;
        if (i + 2 < n) v |= bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return out;
}

}  // namespace

Document MixedDocument(size_t targetBytes) {
    // Pasted into the XML unescaped, so markup characters must already be entities here.
    static const char *const kWords[] = {"wake",        "poweron",           "backup",  "sync &amp; mail",
                                         "Überprüfung", "com.example.agent", "nightly", "on &lt;battery&gt;"};
    Random random;
    // The count starts at 1 for the root array.
    Document doc{"(a) mixed 1 MiB", kHeader, 1};
    doc.xml += "<array>\n";
    char line[256];
    // Size is tested before each record, so the result overshoots the target by up to one record
    // plus the closing tags.
    while (doc.xml.size() < targetBytes) {
        doc.xml += "\t<dict>\n";
        (void)std::snprintf(line, sizeof line, "\t\t<key>Identifier</key>\n\t\t<string>%s.%u</string>\n",
                            kWords[random.below(8)], random.below(100000));
        doc.xml += line;
        (void)std::snprintf(line, sizeof line, "\t\t<key>Count</key>\n\t\t<integer>%lld</integer>\n",
                            static_cast<long long>(random.next() >> random.below(64)) - 1000);
        doc.xml += line;
        (void)std::snprintf(line, sizeof line, "\t\t<key>Ratio</key>\n\t\t<real>%.17g</real>\n",
                            static_cast<double>(random.next() % 1000000) / 977.0);
        doc.xml += line;
        (void)std::snprintf(line, sizeof line,
                            "\t\t<key>When</key>\n\t\t<date>20%02u-%02u-%02uT%02u:%02u:%02uZ</date>\n",
                            10 + random.below(20), 1 + random.below(12), 1 + random.below(28),
                            random.below(24), random.below(60), random.below(60));
        doc.xml += line;
        unsigned char bytes[24];
        for (unsigned char &b : bytes) b = static_cast<unsigned char>(random.next());
        // All 24 bytes are drawn, but only the first 1 to 24 are encoded, so the padding varies.
        doc.xml += "\t\t<key>Token</key>\n\t\t<data>\n\t\t" + Base64(bytes, 1 + random.below(24)) +
                   "\n\t\t</data>\n";
        doc.xml += random.below(2) ? "\t\t<key>Enabled</key>\n\t\t<true/>\n"
                                   : "\t\t<key>Enabled</key>\n\t\t<false/>\n";
        doc.xml +=
            "\t\t<key>Tags</key>\n\t\t<array>\n\t\t\t<string>a</string>\n\t\t\t<string>b</string>\n\t\t</"
            "array>\n";
        doc.xml += "\t</dict>\n";
        // The dict, six scalar values, the Tags array and its two strings: 10 per record, keys
        // excluded.
        doc.elements += 1 + 6 + 1 + 2;
    }
    doc.xml += "</array>\n</plist>\n";
    return doc;
}

Document SmallIntegersDocument(size_t targetBytes) {
    Random random;
    Document doc{"(b) small integers 1 MiB", kHeader, 1};
    doc.xml += "<array>\n";
    // The longest entry, with a three-digit number, takes 24 characters plus the terminator.
    char line[64];
    while (doc.xml.size() < targetBytes) {
        (void)std::snprintf(line, sizeof line, "\t<integer>%u</integer>\n", random.below(1000));
        doc.xml += line;
        doc.elements += 1;
    }
    doc.xml += "</array>\n</plist>\n";
    return doc;
}

Document EmptyDictionariesDocument(size_t targetBytes) {
    Document doc{"(c) empty dictionaries 1 MiB", kHeader, 1};
    doc.xml += "<array>\n";
    // Each pass adds just 9 bytes for one element.
    while (doc.xml.size() < targetBytes) {
        doc.xml += "\t<dict/>\n";
        doc.elements += 1;
    }
    doc.xml += "</array>\n</plist>\n";
    return doc;
}
