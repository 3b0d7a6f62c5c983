// The application interface where the installation's helper is missing (KESTRIN_TEST_TOOL_MISSING) or
// is a file that cannot be executed (KESTRIN_TEST_TOOL_NOT_EXECUTABLE): each library variant is built
// with that path as its helper.
#include <gtest/gtest.h>

#include <kestrin/kestrin.h>

#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "child_checks.h"
#include "status_names.h"

namespace {

#ifdef KESTRIN_TEST_TOOL_NOT_EXECUTABLE

using kestrin_test::ChildChecks;

bool IsPending(int signal) {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

bool IsBlocked(int signal) {
    sigset_t mask;
    return pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, signal) == 1;
}

#endif

#ifdef KESTRIN_TEST_TOOL_MISSING

// Before any copy is looked for or placed, for root and for an ordinary user alike.
TEST(WakeApiMissingToolTest, ScheduleAndCancelSayTheHelperIsMissing) {
    const time_t when = time(nullptr) + 86400;
    EXPECT_STATUS(kKestrinStatusToolNotFound, KestrinScheduleWake(when, "com.example.missing", nullptr));
    EXPECT_STATUS(kKestrinStatusToolNotFound, KestrinCancelWake(when, "com.example.missing", nullptr));
    if (geteuid() == 0) {
        EXPECT_EQ("", kestrin_test::CheckInChild([&](kestrin_test::ChildChecks &checks) {
                      if (!checks.expect(kestrin_test::BecomeUser(kestrin_test::kNobody), "becoming 65534"))
                          return;
                      checks.expectStatus(kKestrinStatusToolNotFound,
                                          KestrinScheduleWake(when, "com.example.missing", nullptr),
                                          "schedule");
                  }));
    }
    EXPECT_STREQ("the Kestrin helper (kestrin-tool) is not installed",
                 KestrinStatusDescription(kKestrinStatusToolNotFound));
    // The list needs no helper.
    KestrinWake *wakes = nullptr;
    size_t count = 0;
    EXPECT_STATUS(kKestrinStatusOK, KestrinListWakes(&wakes, &count));
    KestrinFreeWakes(wakes);
}

#endif

#ifdef KESTRIN_TEST_TOOL_NOT_EXECUTABLE

// The child that should become the helper fails to execute it and exits before the request is
// written, so the write raises SIGPIPE every time: the call must neither end the caller nor leave the
// signal pending, and must give back the caller's mask.
TEST(WakeApiNotExecutableToolTest, AFailedHelperNeverEndsTheCallerThroughSigPipe) {
    EXPECT_EQ("", kestrin_test::CheckInChild([](ChildChecks &checks) {
                  (void)signal(SIGPIPE, SIG_DFL);
                  checks.expectStatus(
                      kKestrinStatusToolFailed,
                      KestrinScheduleWake(time(nullptr) + 86400, "com.example.broken", nullptr), "schedule");
                  checks.expect(!IsPending(SIGPIPE), "no SIGPIPE pending afterwards");
                  checks.expect(!IsBlocked(SIGPIPE), "SIGPIPE unblocked again");
              }));
}

TEST(WakeApiNotExecutableToolTest, TheCallersOwnSigPipeStaysAsItWas) {
    EXPECT_EQ("", kestrin_test::CheckInChild([](ChildChecks &checks) {
                  sigset_t pipe;
                  sigemptyset(&pipe);
                  sigaddset(&pipe, SIGPIPE);
                  checks.expect(pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0, "blocking SIGPIPE");
                  checks.expect(raise(SIGPIPE) == 0 && IsPending(SIGPIPE),
                                "a SIGPIPE of the caller's pending");
                  checks.expectStatus(kKestrinStatusToolFailed,
                                      KestrinCancelWake(time(nullptr) + 86400, "com.example.broken", nullptr),
                                      "cancel");
                  checks.expect(IsPending(SIGPIPE), "the caller's SIGPIPE still pending");
                  checks.expect(IsBlocked(SIGPIPE), "SIGPIPE still blocked");
              }));
}

#endif

}  // namespace
