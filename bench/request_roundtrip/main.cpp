// Request round trip: one "Install" request through socketpair, vfork, exec of the sandbox tool,
// exchange and waitpid, against the same loop running a minimal static C peer (the floor). Both
// loops run interleaved in the same process; the figures are medians, the ratio the median of the
// rounds' ratios. The target is on the wall-clock ratio. Beside it goes the CPU time the child itself
// used (user and system, from wait4), in the same rounds: on a loaded machine the wall clock mostly
// measures waiting for a core, while the child's own time still shows what the program costs.
//
//   request_roundtrip_bench [--runs N] [--check]     --check: exit 1 when the ratio is above 1.15
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Authorization.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "protocol/kestrin_protocol.h"

#include "../common/bench_support.h"

namespace {

constexpr double kTargetRatio = 1.15;

CFDictionaryRef MakeInstallRequest() {
    const void *key = CFSTR("CommandName");
    const void *value = CFSTR("Install");
    return CFDictionaryCreate(nullptr, &key, &value, 1, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

double Microseconds(const struct timeval &time) {
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
}

// One request as a client makes it; returns the time taken in microseconds, or a negative value when
// the exchange failed. *childCpu receives the CPU time the child used, in microseconds.
double RoundTrip(const char *program, CFDictionaryRef request, double *childCpu) {
    const double start = NowMicroseconds();
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return -1;
    pid_t pid = vfork();
    if (pid == 0) {
        if (dup2(sockets[1], 0) < 0 || dup2(sockets[1], 1) < 0) _exit(127);
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    (void)close(sockets[1]);
    bool ok = pid > 0;

    AuthorizationRef authorization = nullptr;
    AuthorizationExternalForm form;
    ok = ok && AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) == 0;
    ok = ok && AuthorizationMakeExternalForm(authorization, &form) == 0;
    if (authorization != nullptr) (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    ok = ok && KestrinWriteExactly(sockets[0], &form, sizeof form, nullptr) == 0;
    ok = ok && KestrinWritePlist(request, sockets[0]) == 0;
    ok = ok && shutdown(sockets[0], SHUT_WR) == 0;
    CFDictionaryRef response = nullptr;
    ok = ok && KestrinReceiveMessage(sockets[0], &response) == 0;
    if (response != nullptr) {
        KestrinCloseDescriptors(CFDictionaryGetValue(response, kKestrinDescriptorKey));
        CFRelease(response);
    }
    (void)close(sockets[0]);
    int status = 0;
    struct rusage usage {};
    if (pid > 0)
        ok = wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    const double elapsed = NowMicroseconds() - start;
    *childCpu = Microseconds(usage.ru_utime) + Microseconds(usage.ru_stime);
    return ok ? elapsed : -1;
}

}  // namespace

int main(int argc, char **argv) {
    BenchOptions options;
    if (!StartRoundTripBench(argc, argv, options)) return 2;
    const int runs = options.runs;
    const bool check = options.check;
    CFDictionaryRef request = MakeInstallRequest();

    const char *tool = KESTRIN_TOOL_SANDBOX;
    const char *floorPeer = KESTRIN_FLOOR_PEER;
    const char *failed = nullptr;
    std::vector<double> toolCpu, floorCpu;  // one entry per round, warm-up rounds included
    auto timeOne = [&](const char *program, std::vector<double> &cpu) {
        double childCpu = 0;
        const double time = RoundTrip(program, request, &childCpu);
        if (time < 0) failed = program;
        cpu.push_back(childCpu);
        return time;
    };
    const int warmUp = std::max(10, runs / 20);
    InterleavedFigures figures;
    const bool ran = CompareInInterleavedRounds(
        warmUp, runs, [&] { return timeOne(tool, toolCpu); }, [&] { return timeOne(floorPeer, floorCpu); },
        figures);
    CFRelease(request);
    if (!ran) {
        fprintf(stderr, "request_roundtrip_bench: a round trip failed (%s)\n", failed);
        return 1;
    }

    const double ratio = figures.ratio;
    printf(
        "request round trip (\"Install\": socketpair, vfork, exec, exchange, waitpid), median of %d runs\n",
        runs);
    printf("  kestrin-tool-sandbox     %9.1f us\n", figures.ours);
    printf("  floor (static C peer)    %9.1f us\n", figures.theirs);
    printf("  ratio                    %9.2f   (target <= %.2f)%s\n", ratio, kTargetRatio,
           ratio <= kTargetRatio ? "" : "   MISSED");
    std::vector<double> toolCpuRounds(toolCpu.begin() + warmUp, toolCpu.end());
    std::vector<double> floorCpuRounds(floorCpu.begin() + warmUp, floorCpu.end());
    std::vector<double> cpuRatios;
    for (size_t i = 0; i < toolCpuRounds.size() && i < floorCpuRounds.size(); ++i) {
        if (floorCpuRounds[i] > 0) cpuRatios.push_back(toolCpuRounds[i] / floorCpuRounds[i]);
    }
    printf("  child CPU time: tool %.1f us, floor %.1f us, ratio %.2f (median of %zu rounds)\n",
           Median(toolCpuRounds), Median(floorCpuRounds), cpuRatios.empty() ? 0.0 : Median(cpuRatios),
           cpuRatios.size());
    return check && ratio > kTargetRatio ? 1 : 0;
}
