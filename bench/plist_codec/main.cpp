// Property-list codec benchmark: parse and write throughput and peak heap per element, for Kestrin's
// XML codec and for libplist on the same documents in the same run, with the ratio between them. The
// throughputs are measured in rounds that interleave the two sides, so that a burst of load on a
// shared machine weighs on both; each figure is a median, each ratio the median of the rounds' ratios.
//
//   plist_codec_bench [--rounds N] [--check]
//
// Targets: parse >= 2x libplist on (a) and (b); write >= 2x on all; heap per element <= 1/3 of
// libplist's on (b) and (c). `--check` makes a missed target exit with status 1.
#include <CoreFoundation/CoreFoundation.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "../common/bench_support.h"

#include "documents.h"
#include "heap_counter.h"

namespace {

// Each side's share of a round lasts about this long: long enough for the clock, short enough that
// load on the machine rarely changes within one round.
constexpr double kRoundMicroseconds = 40000;

// A side of a comparison: op repeated enough times for one round, reporting MB/s over `bytesPerCall`.
struct Side {
    size_t bytesPerCall;
    std::function<void()> op;
    int calls = 1;

    void calibrate() {
        op();  // warm-up: first touches, lazily bound symbols
        const double start = NowMicroseconds();
        op();
        const double once = std::max(1.0, NowMicroseconds() - start);
        calls = std::max(1, static_cast<int>(kRoundMicroseconds / once));
    }
    double round() const {
        const double start = NowMicroseconds();
        for (int call = 0; call < calls; ++call) op();
        const double elapsed = std::max(1.0, NowMicroseconds() - start);
        return static_cast<double>(bytesPerCall) * calls / elapsed;  // bytes per microsecond: MB/s
    }
};

// Throughput of both sides in interleaved rounds; figures in MB/s, the ratio ours / theirs.
InterleavedFigures CompareThroughput(int rounds, Side ours, Side theirs) {
    ours.calibrate();
    theirs.calibrate();
    InterleavedFigures figures;
    (void)CompareInInterleavedRounds(
        1, rounds, [&] { return ours.round(); }, [&] { return theirs.round(); }, figures);
    return figures;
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
    double ours = 0, theirs = 0, ratio = 0;
};

Row FromFigures(const InterleavedFigures &figures) { return {figures.ours, figures.theirs, figures.ratio}; }

bool Report(const char *what, const std::string &doc, const Row &row, double target, bool higherIsBetter) {
    bool met = target <= 0 || (higherIsBetter ? row.ratio >= target : row.ratio <= target);
    char goal[32] = "";
    if (target > 0) (void)std::snprintf(goal, sizeof goal, "%s %.2fx", higherIsBetter ? ">=" : "<=", target);
    std::printf("%-30s %-16s %12.1f %12.1f %8.2fx  %-9s %s\n", doc.c_str(), what, row.ours, row.theirs,
                row.ratio, goal, target > 0 ? (met ? "met" : "MISSED") : "");
    return met;
}

}  // namespace

int main(int argc, char **argv) {
    bool check = false;
    int rounds = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--check]\n", argv[0]);
            return 2;
        }
    }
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

        Row parse =
            FromFigures(CompareThroughput(rounds, {doc.xml.size(), [&] { CFRelease(KestrinParse(doc.xml)); }},
                                          {doc.xml.size(), [&] { plist_free(LibplistParse(doc.xml)); }}));
        allMet &= Report("parse MB/s", doc.name, parse, i < 2 ? 2.0 : 0, true);

        CFDataRef ourXml = CFPropertyListCreateXMLData(kCFAllocatorDefault, ours);
        char *theirXml = nullptr;
        uint32_t theirLength = 0;
        plist_to_xml(theirs, &theirXml, &theirLength);
        Row write = FromFigures(
            CompareThroughput(rounds,
                              {static_cast<size_t>(CFDataGetLength(ourXml)),
                               [&] { CFRelease(CFPropertyListCreateXMLData(kCFAllocatorDefault, ours)); }},
                              {theirLength, [&] {
                                   char *xml = nullptr;
                                   uint32_t length = 0;
                                   plist_to_xml(theirs, &xml, &length);
                                   plist_to_xml_free(xml);
                               }}));
        allMet &= Report("write MB/s", doc.name, write, 2.0, true);
        CFRelease(ourXml);
        plist_to_xml_free(theirXml);

        Row heap;
        heap_counter::Start();
        CFPropertyListRef measured = KestrinParse(doc.xml);
        heap.ours = static_cast<double>(heap_counter::PeakSinceStart()) / static_cast<double>(doc.elements);
        heap_counter::Stop();
        CFRelease(measured);
        heap_counter::Start();
        plist_t measuredTheirs = LibplistParse(doc.xml);
        heap.theirs = static_cast<double>(heap_counter::PeakSinceStart()) / static_cast<double>(doc.elements);
        heap_counter::Stop();
        heap.ratio = heap.ours / heap.theirs;
        plist_free(measuredTheirs);
        allMet &= Report("heap B/element", doc.name, heap, i > 0 ? 1.0 / 3.0 : 0, false);

        CFRelease(ours);
        plist_free(theirs);
    }
    std::printf(
        "(%zu, %zu and %zu elements; throughput over the document's bytes: medians of %d rounds, the two\n"
        " sides interleaved round by round, ratio the median of the rounds' kestrin / libplist; heap: one\n"
        " parse each)\n",
        docs[0].elements, docs[1].elements, docs[2].elements, rounds);
    return check && !allMet ? 1 : 0;
}
