// What the benchmarks share: the round-trip benchmarks' command line, the clock, medians, and the
// comparison of two sides in interleaved rounds.
#pragma once

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

struct BenchOptions {
    int runs = 1000;
    bool check = false;  // a missed target makes the exit status 1
};

// Reads [--runs N] [--check]; prints the usage and returns false on anything else.
inline bool ParseBenchOptions(int argc, char **argv, BenchOptions &options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            options.check = true;
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            options.runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--check]\n", argv[0]);
            return false;
        }
    }
    return true;
}

// The start every round-trip benchmark shares: its options, root (the sandbox tool serves requests
// itself only when started as root) and SIGPIPE ignored, so a peer gone early shows as EPIPE.
inline bool StartRoundTripBench(int argc, char **argv, BenchOptions &options) {
    if (!ParseBenchOptions(argc, argv, options)) return false;
    if (geteuid() != 0) {
        std::fprintf(stderr, "%s: the tool serves requests itself only when started as root\n", argv[0]);
        return false;
    }
    (void)signal(SIGPIPE, SIG_IGN);
    return true;
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double NowMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// What a comparison in interleaved rounds found: the median of each side's values and the median of
// the rounds' ratios ours / theirs. The ratio of each round compares two measurements taken moments
// apart, so a burst of load on a shared machine moves both sides of it.
struct InterleavedFigures {
    double ours = 0;
    double theirs = 0;
    double ratio = 0;
    int rounds = 0;
};

// Runs `warmUp` rounds whose values are dropped, then `rounds` rounds. Each round measures each side
// once, the side that goes first alternating from round to round. A side returns its value for the
// round (a time or a rate: the caller knows which way is better), or a negative value when it failed,
// which ends the run with false.
template <class Ours, class Theirs>
bool CompareInInterleavedRounds(int warmUp, int rounds, Ours &&ours, Theirs &&theirs,
                                InterleavedFigures &figures) {
    std::vector<double> oursValues, theirsValues, ratios;
    for (int round = 0; round < warmUp + rounds; ++round) {
        double our = 0, their = 0;
        if (round % 2 == 0) {
            our = ours();
            their = our < 0 ? -1 : theirs();
        } else {
            their = theirs();
            our = their < 0 ? -1 : ours();
        }
        if (our < 0 || their < 0) return false;
        if (round < warmUp) continue;
        oursValues.push_back(our);
        theirsValues.push_back(their);
        ratios.push_back(their > 0 ? our / their : 0);
    }
    if (rounds < 1) return false;
    figures.ours = Median(oursValues);
    figures.theirs = Median(theirsValues);
    figures.ratio = Median(ratios);
    figures.rounds = rounds;
    return true;
}
