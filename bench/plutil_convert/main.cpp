// Whole conversions as a user runs them: `kestrin-plutil -convert FORMAT -o OUT IN` against libplist
// doing the same conversion (libplist_convert, beside this file: libplist's C API driven the way its
// own command-line converter drives it), both as fresh processes on the same 8 MiB document, in
// interleaved rounds: XML to XML, binary to XML and XML to binary. The binary input is libplist's own
// binary form of the XML document. For each conversion it prints the median wall time of each side, the
// median of the rounds' time ratios kestrin / libplist, and the same for the processor time (user +
// system) of each child.
//
// Target: kestrin / libplist <= 0.50 in wall time for every conversion. `--check` makes a missed target
// exit with status 1.
//
//   plutil_convert_bench [--rounds N] [--mebibytes N] [--plutil PATH] [--check]
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/bench_support.h"
#include "../plist_codec/documents.h"

extern char **environ;

namespace {

constexpr double kTarget = 0.5;

struct Options {
    int rounds = 15;
    int mebibytes = 8;
    bool check = false;
    std::string plutil = KESTRIN_PLUTIL;  // another build's, to compare two builds against one reference
};

bool ParseOptions(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            options.check = true;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--plutil") == 0 && i + 1 < argc) {
            options.plutil = argv[++i];
        } else if (std::strcmp(argv[i], "--mebibytes") == 0 && i + 1 < argc) {
            options.mebibytes = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--mebibytes N] [--plutil PATH] [--check]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

struct Timing {
    double wallMicroseconds = -1;
    double cpuMicroseconds = -1;
};

double Microseconds(const timeval &time) {
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
}

// Runs one program to its end; a failed start or a non-zero exit leaves the timing negative.
Timing RunTimed(const std::vector<std::string> &arguments) {
    std::vector<char *> argv;
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    Timing timing;
    const double start = NowMicroseconds();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return timing;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return timing;
    const double wall = NowMicroseconds() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "plutil_convert_bench: %s failed\n", argv[0]);
        return timing;
    }
    timing.wallMicroseconds = wall;
    timing.cpuMicroseconds = Microseconds(usage.ru_utime) + Microseconds(usage.ru_stime);
    return timing;
}

bool WriteFile(const std::string &path, const std::string &bytes) {
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && written;
}

void Report(const char *figure, const InterleavedFigures &figures, double target) {
    char goal[32] = "";
    if (target > 0) {
        (void)std::snprintf(goal, sizeof goal, "<= %.2fx %s", target,
                            figures.ratio <= target ? "met" : "MISSED");
    }
    std::printf("%-22s %12.1f %12.1f %8.2fx  %s\n", figure, figures.ours / 1e3, figures.theirs / 1e3,
                figures.ratio, goal);
}

// One conversion, both sides in interleaved rounds; prints its two lines. False when a run failed.
bool Compare(const char *title, const std::vector<std::string> &ourCommand,
             const std::vector<std::string> &theirCommand, int rounds, bool &met) {
    std::vector<double> ourCpu, theirCpu, cpuRatios;
    auto ours = [&] {
        const Timing timing = RunTimed(ourCommand);
        ourCpu.push_back(timing.cpuMicroseconds);
        return timing.wallMicroseconds;
    };
    auto theirs = [&] {
        const Timing timing = RunTimed(theirCommand);
        theirCpu.push_back(timing.cpuMicroseconds);
        return timing.wallMicroseconds;
    };
    InterleavedFigures wall;
    const int warmUp = 2;
    if (!CompareInInterleavedRounds(warmUp, rounds, ours, theirs, wall)) return false;
    InterleavedFigures cpu;
    ourCpu.erase(ourCpu.begin(), ourCpu.begin() + warmUp);
    theirCpu.erase(theirCpu.begin(), theirCpu.begin() + warmUp);
    for (size_t i = 0; i < ourCpu.size(); ++i) cpuRatios.push_back(ourCpu[i] / theirCpu[i]);
    cpu.ours = Median(ourCpu);
    cpu.theirs = Median(theirCpu);
    cpu.ratio = Median(cpuRatios);
    std::printf("%s\n", title);
    Report("  wall time", wall, kTarget);
    Report("  processor time", cpu, 0);
    met = met && wall.ratio <= kTarget;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) return 2;
    const char *temporaryRoot = std::getenv("TMPDIR");
    std::string folder =
        std::string(temporaryRoot != nullptr ? temporaryRoot : "/tmp") + "/plutil_convert.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        std::perror("plutil_convert_bench: mkdtemp");
        return 2;
    }
    const std::string xmlInput = folder + "/document.plist";
    const std::string binaryInput = folder + "/document.bplist";
    const std::string ourOutput = folder + "/kestrin.out";
    const std::string theirOutput = folder + "/libplist.out";
    const Document document = MixedDocument(static_cast<size_t>(options.mebibytes) << 20);
    bool ready = WriteFile(xmlInput, document.xml) &&
                 RunTimed({LIBPLIST_CONVERT, "binary1", xmlInput, binaryInput}).wallMicroseconds >= 0;
    struct stat binaryStatus {};
    ready = ready && stat(binaryInput.c_str(), &binaryStatus) == 0;
    bool ran = ready, met = true;
    if (!ready)
        std::fprintf(stderr, "plutil_convert_bench: cannot write the documents in %s\n", folder.c_str());
    if (ran) {
        std::printf(
            "a %d MiB document of mixed records (%zu values): %zu bytes as XML, %lld as binary; %d rounds\n",
            options.mebibytes, document.elements, document.xml.size(),
            static_cast<long long>(binaryStatus.st_size), options.rounds);
        std::printf("%-22s %12s %12s %9s  %s\n", "figure", "kestrin ms", "libplist ms", "ratio", "target");
    }
    const struct {
        const char *title;
        const char *format;
        const std::string &input;
    } conversions[] = {
        {"XML to XML (-convert xml1)", "xml1", xmlInput},
        {"binary to XML (-convert xml1)", "xml1", binaryInput},
        {"XML to binary (-convert binary1)", "binary1", xmlInput},
    };
    for (const auto &c : conversions) {
        if (!ran) break;
        ran = Compare(c.title, {options.plutil, "-convert", c.format, "-o", ourOutput, c.input},
                      {LIBPLIST_CONVERT, c.format, c.input, theirOutput}, options.rounds, met);
    }
    for (const std::string &path : {xmlInput, binaryInput, ourOutput, theirOutput})
        (void)unlink(path.c_str());
    (void)rmdir(folder.c_str());
    if (!ran) return 2;
    std::printf(
        "(medians; ratio: the median of the rounds' kestrin / libplist; kestrin-plutil replaces its\n"
        " output atomically and syncs it, libplist writes its output with fwrite)\n");
    return options.check && !met ? 1 : 0;
}
