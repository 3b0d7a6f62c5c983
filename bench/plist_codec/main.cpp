// Property-list codec benchmark: parse and write throughput and peak heap per element, for Kestrin's
// XML codec and for libplist on the same documents in the same run, with the ratio between them.
//
// Targets: parse >= 2x libplist on (a) and (b); write >= 2x on all; heap per element <= 1/3 of
// libplist's on (b) and (c). `--check` makes a missed target exit with status 1.
#include <CoreFoundation/CoreFoundation.h>
#include <plist/plist.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "documents.h"
#include "heap_counter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs op repeatedly for about `seconds` (after one warm-up call) and returns bytes per second.
double Throughput(size_t bytesPerCall, double seconds, const std::function<void()> &op) {
    op();
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        size_t calls = 0;
        auto begin = Clock::now();
        double elapsed = 0;
        do {
            op();
            ++calls;
            elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        } while (elapsed < seconds / 3);
        double rate = static_cast<double>(bytesPerCall) * static_cast<double>(calls) / elapsed;
        if (rate > best) best = rate;
    }
    return best;
}

CFPropertyListRef KestrinParse(const std::string &xml) {
    CFDataRef data =
        CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(xml.data()),
                                    static_cast<CFIndex>(xml.size()), kCFAllocatorNull);
    CFPropertyListRef plist =
        CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr);
    CFRelease(data);
    return plist;
}

plist_t LibplistParse(const std::string &xml) {
    plist_t plist = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &plist);
    return plist;
}

struct Row {
    double ours = 0, theirs = 0;
    double ratio() const { return theirs > 0 ? ours / theirs : 0; }
};

bool report(const char *what, const std::string &doc, const Row &row, const char *unit, double target,
            bool higherIsBetter) {
    bool met = target <= 0 || (higherIsBetter ? row.ratio() >= target : row.ratio() <= target);
    char goal[32] = "";
    if (target > 0) (void)std::snprintf(goal, sizeof goal, "%s %.2fx", higherIsBetter ? ">=" : "<=", target);
    std::printf("%-30s %-16s %12.1f %12.1f %8.2fx  %-9s %s\n", doc.c_str(), what, row.ours, row.theirs,
                row.ratio(), goal, target > 0 ? (met ? "met" : "MISSED") : "");
    (void)unit;
    return met;
}

}  // namespace

int main(int argc, char **argv) {
    bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    double seconds = 1.5;
    const size_t kMiB = 1 << 20;
    Document docs[] = {MixedDocument(kMiB), SmallIntegersDocument(kMiB), EmptyDictionariesDocument(kMiB)};
    bool allMet = true;

    std::printf("%-30s %-16s %12s %12s %9s  %-9s\n", "document", "figure", "kestrin", "libplist", "ratio",
                "target");
    for (size_t i = 0; i < 3; ++i) {
        const Document &doc = docs[i];
        CFPropertyListRef ours = KestrinParse(doc.xml);
        plist_t theirs = LibplistParse(doc.xml);
        if (ours == nullptr || theirs == nullptr) {
            std::fprintf(stderr, "plist_codec_bench: %s: %s could not parse the document\n", doc.name.c_str(),
                         ours == nullptr ? "kestrin" : "libplist");
            return 2;
        }

        Row parse;
        parse.ours = Throughput(doc.xml.size(), seconds, [&] { CFRelease(KestrinParse(doc.xml)); }) / 1e6;
        parse.theirs = Throughput(doc.xml.size(), seconds, [&] { plist_free(LibplistParse(doc.xml)); }) / 1e6;
        allMet &= report("parse MB/s", doc.name, parse, "MB/s", i < 2 ? 2.0 : 0, true);

        CFDataRef ourXml = CFPropertyListCreateXMLData(kCFAllocatorDefault, ours);
        char *theirXml = nullptr;
        uint32_t theirLength = 0;
        plist_to_xml(theirs, &theirXml, &theirLength);
        Row write;
        write.ours = Throughput(static_cast<size_t>(CFDataGetLength(ourXml)), seconds,
                                [&] { CFRelease(CFPropertyListCreateXMLData(kCFAllocatorDefault, ours)); }) /
                     1e6;
        write.theirs = Throughput(theirLength, seconds,
                                  [&] {
                                      char *xml = nullptr;
                                      uint32_t length = 0;
                                      plist_to_xml(theirs, &xml, &length);
                                      plist_to_xml_free(xml);
                                  }) /
                       1e6;
        allMet &= report("write MB/s", doc.name, write, "MB/s", 2.0, true);
        CFRelease(ourXml);
        plist_to_xml_free(theirXml);

        Row heap;
        heap_counter::start();
        CFPropertyListRef measured = KestrinParse(doc.xml);
        heap.ours = static_cast<double>(heap_counter::peak_since_start()) / static_cast<double>(doc.elements);
        heap_counter::stop();
        CFRelease(measured);
        heap_counter::start();
        plist_t measuredTheirs = LibplistParse(doc.xml);
        heap.theirs =
            static_cast<double>(heap_counter::peak_since_start()) / static_cast<double>(doc.elements);
        heap_counter::stop();
        plist_free(measuredTheirs);
        allMet &= report("heap B/element", doc.name, heap, "B", i > 0 ? 1.0 / 3.0 : 0, false);

        CFRelease(ours);
        plist_free(theirs);
    }
    std::printf("(%zu, %zu and %zu elements; throughput over the document's bytes, best of 3 rounds)\n",
                docs[0].elements, docs[1].elements, docs[2].elements);
    return check && !allMet ? 1 : 0;
}
