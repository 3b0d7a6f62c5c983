// The application interface (kestrin/kestrin.h) end to end, over the build tree's sandbox: requests run
// in kestrin-tool-sandbox, the list reads the sandbox store. The suite shares that store with the other
// layers' tests (resource lock kestrin_sandbox_store) and names its wake-ups after its process.
#include <gtest/gtest.h>

#include <kestrin/kestrin.h>

#include <CoreServices/MacErrors.h>
#include <IOKit/IOReturn.h>
#include <Security/Authorization.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "child_checks.h"
#include "failing_allocator.h"
#include "protocol/kestrin_status.h"
#include "status_names.h"

// The interface's constants are the framework's codes under application names.
constexpr bool Same(KestrinStatus named, KestrinStatus framework) { return named == framework; }
static_assert(Same(kKestrinStatusBadParameter, paramErr));
static_assert(Same(kKestrinStatusNoMemory, ENOMEM));
static_assert(Same(kKestrinStatusAuthorizationDenied, errAuthorizationDenied));
static_assert(Same(kKestrinStatusAuthorizationCanceled, errAuthorizationCanceled));
static_assert(Same(kKestrinStatusToolDenied, kKestrinAuthDeniedErr));
static_assert(Same(kKestrinStatusToolCanceled, kKestrinUserCanceledErr));
static_assert(Same(kKestrinStatusToolFailed, kKestrinToolFailedErr));
static_assert(Same(kKestrinStatusBadArgument, kIOReturnBadArgument));
static_assert(Same(kKestrinStatusUnsupportedType, kIOReturnUnsupported));
static_assert(Same(kKestrinStatusTooManyWakes, kIOReturnNoResources));
static_assert(Same(kKestrinStatusWakeNotFound, kIOReturnNotFound));
static_assert(Same(kKestrinStatusBusy, kIOReturnBusy));
static_assert(Same(kKestrinStatusStoreNotPermitted, kIOReturnNotPermitted));
static_assert(Same(kKestrinStatusStoreError, kIOReturnIOError));
static_assert(Same(kKestrinStatusNotPrivileged, kIOReturnNotPrivileged));

namespace {

using kestrin_test::ChildChecks;
using kestrin_test::kNobody;

// A whole second, `days` ahead.
time_t DaysAhead(int days) { return time(nullptr) + days * 86400; }

std::string Identifier(const char *what) {
    return std::string("com.kestrin.wake-api-test.") + what + "." + std::to_string(getpid());
}

struct ListedWake {
    time_t when;
    std::string identifier;
    std::string type;
    uint32_t owner;
    bool operator==(const ListedWake &) const = default;
};

// The listed wake-ups whose identifier starts with `prefix`, or the failing status as text.
std::string ListMatching(const std::string &prefix, std::vector<ListedWake> &found) {
    KestrinWake *wakes = nullptr;
    size_t count = 99;
    const KestrinStatus status = KestrinListWakes(&wakes, &count);
    if (status != kKestrinStatusOK) return "list: " + kestrin_test::StatusName(status);
    for (size_t i = 0; i < count; ++i) {
        if (std::string(wakes[i].identifier).rfind(prefix, 0) == 0) {
            found.push_back({wakes[i].when, wakes[i].identifier, wakes[i].type, wakes[i].owner});
        }
    }
    KestrinFreeWakes(wakes);
    return "";
}

std::string Describe(const std::vector<ListedWake> &wakes) {
    std::string text;
    for (const ListedWake &wake : wakes) {
        text += std::to_string(wake.when) + " " + wake.identifier + " " + wake.type + " " +
                std::to_string(wake.owner) + "\n";
    }
    return text.empty() ? "(none)" : text;
}

// Schedules, lists (it is there, with the caller's user as owner), cancels and lists again (gone), as
// whoever the process is. Returns what failed.
std::string ScheduleListCancel(const std::string &identifier, time_t when, uint32_t owner) {
    ChildChecks checks;
    checks.expectStatus(kKestrinStatusOK, KestrinScheduleWake(when, identifier.c_str(), KESTRIN_POWER_ON),
                        "schedule");
    std::vector<ListedWake> listed;
    checks.fail(ListMatching(identifier, listed));
    const std::vector<ListedWake> expected = {{when, identifier, "poweron", owner}};
    checks.expect(listed == expected, "listed after scheduling: " + Describe(listed));
    checks.expectStatus(kKestrinStatusOK, KestrinCancelWake(when, identifier.c_str(), KESTRIN_POWER_ON),
                        "cancel");
    listed.clear();
    checks.fail(ListMatching(identifier, listed));
    checks.expect(listed.empty(), "listed after cancelling: " + Describe(listed));
    return checks.failures();
}

class WakeApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the sandbox tool serves requests itself only when started as root";
    }
};

TEST_F(WakeApiTest, ScheduleListAndCancelAsRoot) {
    EXPECT_EQ("", ScheduleListCancel(Identifier("root"), DaysAhead(3), 0));
}

TEST_F(WakeApiTest, TheStoreIsListedWithoutRoot) {
    const std::string identifier = Identifier("read-by-nobody");
    const time_t when = DaysAhead(4);
    ASSERT_STATUS(kKestrinStatusOK, KestrinScheduleWake(when, identifier.c_str(), nullptr));
    // The store and its folder as schedule leaves them: readable by everyone, writable by root alone.
    struct stat folder {};
    struct stat store {};
    ASSERT_EQ(0, stat(KESTRIN_SANDBOX_EVENT_STORE_FOLDER, &folder));
    ASSERT_EQ(0, stat(KESTRIN_SANDBOX_EVENT_STORE, &store));
    EXPECT_EQ(0u, folder.st_uid);
    EXPECT_EQ(0755u, folder.st_mode & 07777);
    EXPECT_EQ(0u, store.st_uid);
    EXPECT_EQ(0644u, store.st_mode & 07777);

    EXPECT_EQ("", kestrin_test::CheckInChild([&](ChildChecks &checks) {
                  if (!checks.expect(kestrin_test::BecomeUser(kNobody), "becoming 65534")) return;
                  std::vector<ListedWake> listed;
                  checks.fail(ListMatching(identifier, listed));
                  const std::vector<ListedWake> expected = {{when, identifier, "wake", 0}};
                  checks.expect(listed == expected, "listed by 65534: " + Describe(listed));
              }));
    EXPECT_STATUS(kKestrinStatusOK, KestrinCancelWake(when, identifier.c_str(), KESTRIN_WAKE));
}

// NULL identifier and type: the request leaves the keys out and the command's defaults apply.
TEST_F(WakeApiTest, NullIdentifierAndTypeTakeTheCommandsDefaults) {
    const time_t when = DaysAhead(5) + 17;
    ASSERT_STATUS(kKestrinStatusOK, KestrinScheduleWake(when, nullptr, nullptr));
    std::vector<ListedWake> listed;
    ASSERT_EQ("", ListMatching("com.marlowfen.Brindlemoss", listed));
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(),
                                      ListedWake{when, "com.marlowfen.Brindlemoss", "wake", 0}))
        << Describe(listed);
    EXPECT_STATUS(kKestrinStatusOK, KestrinCancelWake(when, "com.marlowfen.Brindlemoss", KESTRIN_WAKE));
}

TEST_F(WakeApiTest, RefusedRequestsComeBackAsTheirOwnStatus) {
    const std::string identifier = Identifier("refused");
    const struct {
        const char *name;
        KestrinStatus expected;
        KestrinStatus actual;
    } cases[] = {
        {"a past date", kKestrinStatusBadArgument,
         KestrinScheduleWake(time(nullptr) - 60, identifier.c_str(), nullptr)},
        {"now", kKestrinStatusBadArgument, KestrinScheduleWake(time(nullptr), identifier.c_str(), nullptr)},
        {"an unknown type", kKestrinStatusUnsupportedType,
         KestrinScheduleWake(DaysAhead(1), identifier.c_str(), "reboot")},
        {"an identifier that is not UTF-8", kKestrinStatusBadParameter,
         KestrinScheduleWake(DaysAhead(1), "com.example.\xC3", nullptr)},
        {"a cancel that matches nothing", kKestrinStatusWakeNotFound,
         KestrinCancelWake(DaysAhead(1), identifier.c_str(), nullptr)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STATUS(c.expected, c.actual);
    }
}

// Whichever allocation fails, a call reports it (or succeeds) and leaves nothing behind.
TEST_F(WakeApiTest, EveryAllocationFailureIsReportedAndLeavesNothingBehind) {
    const std::string identifier = Identifier("allocation");
    const time_t when = DaysAhead(6);
    // How each layer says it ran out: errno, IOKit, CoreFoundation (an identifier string that could not
    // be made reads as one that is not UTF-8), Authorization Services.
    const KestrinStatus outOfMemory[] = {kKestrinStatusNoMemory, kIOReturnNoMemory, coreFoundationUnknownErr,
                                         kKestrinStatusBadParameter, errAuthorizationInternal};
    auto isOutOfMemory = [&](KestrinStatus status) {
        return std::find(std::begin(outOfMemory), std::end(outOfMemory), status) != std::end(outOfMemory);
    };
    kestrin_test::ForEveryAllocationFailure(
        [&] { return KestrinScheduleWake(when, identifier.c_str(), nullptr); },
        [&](KestrinStatus status) {
            EXPECT_TRUE(status == kKestrinStatusOK || isOutOfMemory(status))
                << kestrin_test::StatusName(status);
        });
    kestrin_test::ForEveryAllocationFailure(
        [&] {
            KestrinWake *wakes = reinterpret_cast<KestrinWake *>(1);
            size_t count = 99;
            const KestrinStatus status = KestrinListWakes(&wakes, &count);
            bool found = false;
            for (size_t i = 0; i < count; ++i) found = found || identifier == wakes[i].identifier;
            const bool cleared = wakes == nullptr && count == 0;
            KestrinFreeWakes(wakes);
            return std::make_tuple(status, found, cleared);
        },
        [&](const std::tuple<KestrinStatus, bool, bool> &result) {
            const auto [status, found, cleared] = result;
            if (status == kKestrinStatusOK) {
                EXPECT_TRUE(found) << "the scheduled wake-up is not listed";
            } else {
                EXPECT_TRUE(isOutOfMemory(status)) << kestrin_test::StatusName(status);
                EXPECT_TRUE(cleared) << "a failed list must hand out NULL and 0";
            }
        });
    kestrin_test::ForEveryAllocationFailure(
        [&] { return KestrinCancelWake(when, identifier.c_str(), nullptr); },
        [&](KestrinStatus status) {
            EXPECT_TRUE(status == kKestrinStatusOK || status == kKestrinStatusWakeNotFound ||
                        isOutOfMemory(status))
                << kestrin_test::StatusName(status);
        });
    std::vector<ListedWake> listed;
    ASSERT_EQ("", ListMatching(identifier, listed));
    EXPECT_TRUE(listed.empty()) << Describe(listed);
}

TEST(WakeApiListTest, NullOutPointersAreBadParameters) {
    KestrinWake *wakes = nullptr;
    size_t count = 0;
    EXPECT_STATUS(kKestrinStatusBadParameter, KestrinListWakes(nullptr, &count));
    EXPECT_STATUS(kKestrinStatusBadParameter, KestrinListWakes(&wakes, nullptr));
    KestrinFreeWakes(nullptr);
}

// Every status the interface names reads as its own words; so do the framework's other codes, errno
// values (in English) and numbers nobody uses.
TEST(WakeApiStatusTest, EveryStatusHasItsOwnDescription) {
    const KestrinStatus named[] = {
        kKestrinStatusOK,
        kKestrinStatusBadParameter,
        kKestrinStatusNoMemory,
        kKestrinStatusToolNotFound,
        kKestrinStatusUnsafeFolder,
        kKestrinStatusAuthorizationDenied,
        kKestrinStatusAuthorizationCanceled,
        kKestrinStatusToolDenied,
        kKestrinStatusToolCanceled,
        kKestrinStatusToolFailed,
        kKestrinStatusBadArgument,
        kKestrinStatusUnsupportedType,
        kKestrinStatusTooManyWakes,
        kKestrinStatusWakeNotFound,
        kKestrinStatusBusy,
        kKestrinStatusStoreNotPermitted,
        kKestrinStatusStoreError,
        kKestrinStatusNotPrivileged,
        kKestrinBadInvocationErr,
        coreFoundationUnknownErr,
        memFullErr,
        errAuthorizationInvalidRef,
        errAuthorizationToolExecuteFailure,
        kIOReturnNoMemory,
        kIOReturnError,
        EPIPE,
        EMFILE,
    };
    std::set<std::string> seen;
    for (const KestrinStatus status : named) {
        SCOPED_TRACE(kestrin_test::StatusName(status));
        const std::string description = KestrinStatusDescription(status);
        EXPECT_NE("unknown status", description);
        EXPECT_TRUE(seen.insert(description).second) << "described like another status: " << description;
    }
    EXPECT_STREQ("no such wake-up of yours is scheduled",
                 KestrinStatusDescription(kKestrinStatusWakeNotFound));
    EXPECT_STREQ("No such file or directory", KestrinStatusDescription(ENOENT));
    EXPECT_STREQ("Broken pipe", KestrinStatusDescription(EPIPE));
    for (const KestrinStatus unknown : {-1, 5399, 100000, -536870000, INT32_MIN, INT32_MAX}) {
        EXPECT_STREQ("unknown status", KestrinStatusDescription(unknown)) << unknown;
    }
}

}  // namespace
