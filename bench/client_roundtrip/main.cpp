// KestrinRunRequestInTool against the floor of the request round trip, in the same run:
//   client   KestrinRunRequestInTool, "Install", through kestrin-tool-sandbox;
//   floor    the same exchange by hand (socketpair, vfork, exec, form, request, shutdown, response,
//            waitpid) with the minimal static C peer of bench/request_roundtrip;
//   overhead KestrinRunRequestInTool with that same peer: what the routine adds to the hand loop.
// The three loops run interleaved; the figures are medians.
//
//   client_roundtrip_bench [--runs N] [--check]     --check: exit 1 when client/floor is above 1.3
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Authorization.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "client/kestrin_client.h"

#include "../common/bench_support.h"

namespace {

constexpr double kTargetRatio = 1.3;

// The floor: what a client must do at the least, written out with the protocol routines.
bool HandRoundTrip(const char *program, AuthorizationRef authorization, CFDictionaryRef request) {
    AuthorizationExternalForm form;
    if (AuthorizationMakeExternalForm(authorization, &form) != noErr) return false;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    pid_t pid = vfork();
    if (pid == 0) {
        if (dup2(ends[0], 0) < 0 || dup2(ends[0], 1) < 0) _exit(4);
        execl(program, program, static_cast<char *>(nullptr));
        _exit(4);
    }
    (void)close(ends[0]);
    CFDictionaryRef response = nullptr;
    bool ok = pid > 0 && KestrinWriteExactly(ends[1], &form, sizeof form, nullptr) == noErr &&
              KestrinWritePlist(request, ends[1]) == noErr && shutdown(ends[1], SHUT_WR) == 0 &&
              KestrinReceiveMessage(ends[1], &response) == noErr && KestrinResponseError(response) == noErr;
    if (response != nullptr) CFRelease(response);
    (void)close(ends[1]);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && status == 0 && ok;
}

bool ClientRoundTrip(CFURLRef tool, AuthorizationRef authorization, CFDictionaryRef request) {
    CFDictionaryRef response = nullptr;
    OSStatus status = KestrinRunRequestInTool(tool, authorization, request, &response);
    bool ok = status == noErr && response != nullptr && KestrinResponseError(response) == noErr;
    if (response != nullptr) {
        KestrinCloseDescriptors(CFDictionaryGetValue(response, kKestrinDescriptorKey));
        CFRelease(response);
    }
    return ok;
}

CFURLRef URLOf(const char *path) {
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(path),
                                                   static_cast<CFIndex>(strlen(path)), false);
}

}  // namespace

int main(int argc, char **argv) {
    BenchOptions options;
    if (!StartRoundTripBench(argc, argv, options)) return 2;
    const int runs = options.runs;
    const bool check = options.check;

    AuthorizationRef authorization = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != noErr) return 1;
    const void *key = CFSTR("CommandName");
    const void *value = CFSTR("Install");
    CFDictionaryRef request = CFDictionaryCreate(nullptr, &key, &value, 1, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks);
    CFURLRef tool = URLOf(KESTRIN_TOOL_SANDBOX);
    CFURLRef peer = URLOf(KESTRIN_FLOOR_PEER);

    std::vector<double> client, floor, overhead;
    int warmUp = std::max(10, runs / 20);
    for (int i = 0; i < warmUp + runs; ++i) {
        // Interleaved, so that drift on the machine touches the three loops alike.
        double start = NowMicroseconds();
        bool ok = ClientRoundTrip(tool, authorization, request);
        double clientTime = NowMicroseconds() - start;
        start = NowMicroseconds();
        ok = HandRoundTrip(KESTRIN_FLOOR_PEER, authorization, request) && ok;
        double floorTime = NowMicroseconds() - start;
        start = NowMicroseconds();
        ok = ClientRoundTrip(peer, authorization, request) && ok;
        double overheadTime = NowMicroseconds() - start;
        if (!ok) {
            fprintf(stderr, "client_roundtrip_bench: a round trip failed\n");
            return 1;
        }
        if (i < warmUp) continue;
        client.push_back(clientTime);
        floor.push_back(floorTime);
        overhead.push_back(overheadTime);
    }
    CFRelease(peer);
    CFRelease(tool);
    CFRelease(request);
    (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);

    double clientMedian = Median(client), floorMedian = Median(floor), overheadMedian = Median(overhead);
    double ratio = clientMedian / floorMedian;
    printf("KestrinRunRequestInTool round trip (\"Install\"), median of %d runs\n", runs);
    printf("  client: KestrinRunRequestInTool, kestrin-tool-sandbox  %9.1f us\n", clientMedian);
    printf("  floor: hand loop, static C peer                       %9.1f us\n", floorMedian);
    printf("  KestrinRunRequestInTool, static C peer                %9.1f us   (%.2fx the floor)\n",
           overheadMedian, overheadMedian / floorMedian);
    printf("  ratio client/floor                                    %9.2f   (target <= %.2f)%s\n", ratio,
           kTargetRatio, ratio <= kTargetRatio ? "" : "   MISSED");
    return check && ratio > kTargetRatio ? 1 : 0;
}
