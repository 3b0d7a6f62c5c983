// A failing allocator: a test that links kestrin_test_failing_allocator gets a C allocator (malloc,
// calloc, realloc, free) that fails the n-th allocation after it is armed and counts the blocks
// allocated and not yet freed. Its counters live in memory shared with children forked after the first
// arming, so that a call that does its work in a forked child is counted and failed too.
//
// In the default build it replaces the C allocator itself, so every allocation of the process counts,
// the C library's own included, and the count of live blocks is exact. The AddressSanitizer build owns
// the allocator; there the library wraps the calls instead (the linker's --wrap, set by the library),
// so that the allocations the program's own code makes fail in turn, and LeakSanitizer judges after
// every n whether anything is left behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kestrin_test {

// Whether allocations can be made to fail in this build.
bool AllocatorInterposed();

// The n-th allocation from now fails (n >= 1); the count of live blocks starts at 0.
void FailAllocation(long n);
// Allocations succeed and are not counted again.
void StopFailing();
// Whether the armed failure happened.
bool AllocationFailed();
// Blocks allocated and not freed while armed (exact in the default build only; see above).
long LiveBlocks();
// Empty when nothing allocated since the arming is left behind, else what is: the count of live blocks
// in the default build, LeakSanitizer's verdict on the whole process in the AddressSanitizer build.
std::string LeftBehind();

// While it lives, allocations neither fail nor count: for a test's own work in the middle of a run.
class AllocatorPaused {
  public:
    AllocatorPaused();
    ~AllocatorPaused();
    AllocatorPaused(const AllocatorPaused &) = delete;
    AllocatorPaused &operator=(const AllocatorPaused &) = delete;

  private:
    bool wasArmed_;
};

// Runs call() with the n-th allocation failing, for n = 1, 2, ... until a call meets no failure. After
// each call, with the allocator back to normal, check(result) judges what it gave, and the call must
// have left no block behind. Stops at the first fatal failure; skips the test where allocations cannot
// be made to fail.
template <class Call, class Check>
void ForEveryAllocationFailure(Call call, Check check) {
    if (!AllocatorInterposed()) GTEST_SKIP() << "allocations cannot be made to fail in this build";
    for (long n = 1; n < 100000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        FailAllocation(n);
        auto result = call();
        StopFailing();
        check(result);
        ASSERT_EQ("", LeftBehind());
        if (::testing::Test::HasFatalFailure() || !AllocationFailed()) return;
    }
    FAIL() << "never ran to completion";
}

}  // namespace kestrin_test
