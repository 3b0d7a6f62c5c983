// What the round-trip benchmarks share: their command line and the median of their timings.
#pragma once

#include <signal.h>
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
