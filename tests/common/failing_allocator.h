// A failing allocator: a test that links kestrin_test_failing_allocator replaces the C allocator
// (malloc, calloc, realloc, free) with one that fails the n-th allocation after it is armed and counts
// the blocks allocated and not yet freed. Its counters live in memory shared with children forked
// after the first arming, so that a call that does its work in a forked child is counted and failed
// too. The sanitizer builds own the allocator; there nothing is replaced and Interposed() is false.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kestrin_test {

// Whether the C allocator is replaced in this build.
bool AllocatorInterposed();

// The n-th allocation from now fails (n >= 1); the count of live blocks starts at 0.
void FailAllocation(long n);
// Allocations succeed and are not counted again.
void StopFailing();
// Whether the armed failure happened.
bool AllocationFailed();
// Blocks allocated and not freed while armed.
long LiveBlocks();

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
// have left no block behind. Stops at the first fatal failure; skips the test where the allocator is
// not replaced.
template <class Call, class Check>
void ForEveryAllocationFailure(Call call, Check check) {
    if (!AllocatorInterposed()) GTEST_SKIP() << "the sanitizer build owns the allocator";
    for (long n = 1; n < 100000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        FailAllocation(n);
        auto result = call();
        StopFailing();
        check(result);
        ASSERT_EQ(0, LiveBlocks()) << "blocks left behind";
        if (::testing::Test::HasFatalFailure() || !AllocationFailed()) return;
    }
    FAIL() << "never ran to completion";
}

}  // namespace kestrin_test
