// Every allocation a change makes may fail. The C allocator is interposed to fail the n-th allocation
// for n = 1, 2, ... until a call meets no failure; each call must then give kIOReturnNoMemory with the
// store untouched, or succeed with the store changed, and leave no block behind. A change runs in a
// forked child, so the failing allocator (tests/common) keeps its count in shared memory, where the
// child's allocations count too. Nothing may be left behind: a count of live blocks in the default
// build, LeakSanitizer's verdict in the sanitizer build.
#include <gtest/gtest.h>

#include <functional>

#include "failing_allocator.h"
#include "iokit_test_support.h"
#include "power_event_store.h"

namespace kestrin::iokit {
namespace {

using namespace iokit_test;

constexpr CFAbsoluteTime kNow = 700000000;

class AllocationFailureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kestrin_test::AllocatorInterposed())
            GTEST_SKIP() << "allocations cannot be made to fail in this build";
        if (::geteuid() != 0) GTEST_SKIP() << "the store is written by root only; run as root";
        ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    }

    // Runs `call` with the n-th allocation failing, for every n until a call meets no failure. Before
    // each call the store holds `before`; `check` judges the outcome from the status and the store.
    void forEveryFailure(const std::string &before, const std::function<IOReturn()> &call,
                         const std::function<void(IOReturn, const std::string &)> &check) {
        bool prepared = true;
        kestrin_test::ForEveryAllocationFailure(
            [&] {
                {
                    kestrin_test::AllocatorPaused preparing;
                    prepared = WriteFile(store_, before);
                }
                return call();
            },
            [&](IOReturn status) {
                ASSERT_TRUE(prepared);
                check(status, ReadFile(store_).value_or("(no store)"));
            });
    }

    TemporaryFolder temp_;
    std::string folder_ = temp_.path() + "/kestrin";
    std::string store_ = folder_ + "/power-events.plist";
    std::string alarm_ = temp_.path() + "/wakealarm";
    PowerEventStoreConfig config_{store_.c_str(), alarm_.c_str()};
    // Stored before owners were recorded: a change or a copy gives each the owner root as well.
    const std::vector<Event> three_ = {{kNow - 5, "past", "wake", kNoOwner},
                                       {kNow + 10, "a", "wake", kNoOwner},
                                       {kNow + 30, "c", "wake", kNoOwner}};
    const Event a_ = {kNow + 10, "a", "wake"}, c_ = {kNow + 30, "c", "wake"};
};

// A change either ran out of memory and left the store as it was, or succeeded and wrote `changed`.
auto NoMemoryOrChangedTo(const std::string &before, const std::string &changed) {
    return [before, changed](IOReturn status, const std::string &after) {
        if (status == kIOReturnNoMemory) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_STATUS(kIOReturnSuccess, status);
            EXPECT_EQ(after, changed);
        }
    };
}

TEST_F(AllocationFailureTest, ScheduleAndCancelGiveNoMemoryAndLeaveTheStoreOrChangeItWhole) {
    std::string before = DocumentOf(three_);
    auto added = Date(kNow + 20);
    auto b = Str("b");
    forEveryFailure(
        before,
        [&] { return SchedulePowerEventInStore(config_, added.get(), b.get(), CFSTR("wake"), 1000, kNow); },
        NoMemoryOrChangedTo(before, DocumentOf({a_, {kNow + 20, "b", "wake", 1000}, c_})));
    auto cancelled = Date(kNow + 10);
    auto a = Str("a");
    forEveryFailure(
        before,
        [&] { return CancelPowerEventInStore(config_, cancelled.get(), a.get(), CFSTR("wake"), 0, kNow); },
        NoMemoryOrChangedTo(before, DocumentOf({c_})));
}

TEST_F(AllocationFailureTest, CopyGivesNullOrTheWholeList) {
    bool whole = false;
    forEveryFailure(
        DocumentOf(three_),
        [&] {
            // Judged and released inside the failing run, so that its blocks are counted out again.
            CFArrayRef copied = CopyPowerEventsInStore(config_, kNow);
            whole = copied == nullptr;
            if (copied != nullptr) {
                {
                    kestrin_test::AllocatorPaused judging;  // its own allocations neither fail nor count
                    whole = EventsOf(copied) == std::vector<Event>{a_, c_};
                }
                CFRelease(copied);
            }
            return kIOReturnSuccess;
        },
        [&](IOReturn, const std::string &) { EXPECT_TRUE(whole); });
}

}  // namespace
}  // namespace kestrin::iokit
