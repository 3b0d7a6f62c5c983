// The application interface (kestrin/kestrin.h) end to end, as root and as uid 65534, over a sandbox of
// the suite's own (KESTRIN_TEST_SANDBOX: its installation's helper is kestrin-tool-sandbox, its home
// folders are the users' homes): requests run in trusted copies of the helper, placed and repaired
// through the sandbox launcher, and the list reads the sandbox store. The suite shares that store and
// the launcher with the other layers' tests (their resource locks) and names its wake-ups after its
// process.
#include <gtest/gtest.h>

#include <kestrin/kestrin.h>

#include <CoreServices/MacErrors.h>
#include <IOKit/IOReturn.h>
#include <Security/Authorization.h>
#include <errno.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "child_checks.h"
#include "client/kestrin_tool_copy.h"
#include "failing_allocator.h"
#include "protocol/kestrin_status.h"
#include "self_repair_support.h"
#include "status_names.h"
#include "stream_io.h"
#include "temporary_folder.h"
#include "test_mount.h"

// The interface's constants are the framework's codes under application names.
constexpr bool Same(KestrinStatus named, KestrinStatus framework) { return named == framework; }
static_assert(Same(kKestrinStatusBadParameter, paramErr));
static_assert(Same(kKestrinStatusNoMemory, ENOMEM));
static_assert(Same(kKestrinStatusAuthorizationDenied, errAuthorizationDenied));
static_assert(Same(kKestrinStatusAuthorizationCanceled, errAuthorizationCanceled));
static_assert(Same(kKestrinStatusUnsafeFolder, kKestrinUnsafeFolderErr));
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

// uid 65534's home folder in the suite's sandbox, and the place of its copy of the helper there.
const std::string kNobodyHome = KESTRIN_TEST_SANDBOX "/home/65534";
const std::string kNobodyCopy = kNobodyHome + "/.local/share/kestrin/kestrin-tool";

// body's failures, run in a child that has become uid 65534.
std::string AsNobody(const std::function<std::string()> &body) {
    return kestrin_test::InChild(
        [&] { return kestrin_test::BecomeUser(kNobody) ? body() : "becoming 65534"; });
}

// "<name>: " and what is wrong with the status: not the expected one, or described as no status.
std::string CheckStatus(const std::string &name, KestrinStatus expected, KestrinStatus actual) {
    std::string wrong;
    if (actual != expected) {
        wrong += name + ": " + kestrin_test::StatusName(actual) + " instead of " +
                 kestrin_test::StatusName(expected) + "\n";
    }
    const char *description = KestrinStatusDescription(actual);
    if (description == nullptr || description[0] == '\0' || strcmp(description, "unknown status") == 0) {
        wrong += name + ": no description\n";
    }
    return wrong;
}

// uid 65534 from its first use of the interface on: its home folder starts absent, so the first request
// places a copy of the helper there, which the helper's self-repair makes trusted with the consent of
// the sandbox launcher (granted unless a case says otherwise). The home goes again at the end, with
// the set-user-ID copy in it.
class WakeApiNobodyTest : public WakeApiTest {
  protected:
    void SetUp() override {
        WakeApiTest::SetUp();
        if (IsSkipped()) return;
        struct statvfs volume {};
        ASSERT_EQ(0, statvfs(KESTRIN_TEST_SANDBOX, &volume));
        if ((volume.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << "the build tree is mounted nosuid";
        ASSERT_TRUE(repairtest::PrepareLauncher());
        ASSERT_TRUE(repairtest::SetLauncherDecision("grant"));
        kestrin_test::RemoveTree(kNobodyHome);
    }
    void TearDown() override {
        if (geteuid() == 0) kestrin_test::RemoveTree(kNobodyHome);
    }
};

TEST_F(WakeApiNobodyTest, FirstUsePlacesAndRepairsTheCopyThenItServesWithoutConsent) {
    ASSERT_FALSE(repairtest::StateOf(kNobodyCopy).exists);
    const time_t when = DaysAhead(3);
    EXPECT_EQ("", AsNobody([&] { return ScheduleListCancel(Identifier("nobody"), when, kNobody); }));
    const repairtest::FileState repaired = repairtest::StateOf(kNobodyCopy);
    ASSERT_TRUE(repairtest::IsSetUserIdRoot(repaired)) << repairtest::Describe(repaired);

    // Trusted now: found as it is, and nobody is asked again.
    ASSERT_TRUE(repairtest::SetLauncherDecision("refuse"));
    EXPECT_EQ("",
              AsNobody([&] { return ScheduleListCancel(Identifier("nobody-again"), when + 1, kNobody); }));
    EXPECT_EQ(repaired, repairtest::StateOf(kNobodyCopy));
}

// The first request needs consent: refused or dismissed, it comes back as such, nothing is scheduled and
// the placed copy stays the user's.
TEST_F(WakeApiNobodyTest, ConsentRefusedOrDismissedAtFirstUse) {
    const std::string identifier = Identifier("no-consent");
    const struct {
        const char *decision;
        KestrinStatus expected;
    } cases[] = {
        {"refuse", kKestrinStatusToolDenied},
        {"dismiss", kKestrinStatusToolCanceled},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.decision);
        ASSERT_TRUE(repairtest::SetLauncherDecision(c.decision));
        EXPECT_EQ("", AsNobody([&] {
                      return CheckStatus("schedule", c.expected,
                                         KestrinScheduleWake(DaysAhead(2), identifier.c_str(), nullptr));
                  }));
        const repairtest::FileState placed = repairtest::StateOf(kNobodyCopy);
        EXPECT_TRUE(placed.exists && placed.owner == kNobody && (placed.mode & 06000) == 0)
            << repairtest::Describe(placed);
    }
    std::vector<ListedWake> listed;
    ASSERT_EQ("", ListMatching(identifier, listed));
    EXPECT_TRUE(listed.empty()) << Describe(listed);
}

// A past date, another user's wake-up and the 65th of one user's own each come back as their own status,
// described.
TEST_F(WakeApiNobodyTest, RefusedRequestsComeBackAsTheirOwnStatus) {
    constexpr size_t kPerUserLimit = 64;
    const std::string foreign = Identifier("roots");
    const std::string mine = Identifier("limit");
    const time_t foreignWhen = DaysAhead(2);
    ASSERT_STATUS(kKestrinStatusOK, KestrinScheduleWake(foreignWhen, foreign.c_str(), nullptr));

    // The user's wake-ups already in the store (other suites cancel theirs) count against the limit.
    KestrinWake *wakes = nullptr;
    size_t count = 0;
    ASSERT_STATUS(kKestrinStatusOK, KestrinListWakes(&wakes, &count));
    size_t alreadyTheirs = 0;
    for (size_t i = 0; i < count; ++i) alreadyTheirs += wakes[i].owner == kNobody ? 1 : 0;
    KestrinFreeWakes(wakes);
    ASSERT_LT(alreadyTheirs, kPerUserLimit);
    const size_t allowed = kPerUserLimit - alreadyTheirs;

    EXPECT_EQ("", AsNobody([&] {
                  std::string wrong =
                      CheckStatus("a past date", kKestrinStatusBadArgument,
                                  KestrinScheduleWake(time(nullptr) - 3600, mine.c_str(), nullptr));
                  wrong += CheckStatus("another user's wake-up", kKestrinStatusWakeNotFound,
                                       KestrinCancelWake(foreignWhen, foreign.c_str(), nullptr));
                  for (size_t i = 0; i < allowed && wrong.empty(); ++i) {
                      wrong += CheckStatus(
                          "wake-up " + std::to_string(i + 1), kKestrinStatusOK,
                          KestrinScheduleWake(DaysAhead(10) + static_cast<time_t>(i), mine.c_str(), nullptr));
                  }
                  wrong += CheckStatus("one more than the limit", kKestrinStatusTooManyWakes,
                                       KestrinScheduleWake(DaysAhead(11), mine.c_str(), nullptr));
                  return wrong;
              }));

    // Root's wake-up is still there; root cancels everything (its own and the user's).
    std::vector<ListedWake> listed;
    ASSERT_EQ("", ListMatching(foreign, listed));
    EXPECT_EQ((std::vector<ListedWake>{{foreignWhen, foreign, "wake", 0}}), listed);
    EXPECT_STATUS(kKestrinStatusOK, KestrinCancelWake(foreignWhen, foreign.c_str(), nullptr));
    listed.clear();
    ASSERT_EQ("", ListMatching(mine, listed));
    EXPECT_EQ(allowed, listed.size()) << Describe(listed);
    for (const ListedWake &wake : listed) {
        EXPECT_EQ(kNobody, wake.owner);
        EXPECT_STATUS(kKestrinStatusOK, KestrinCancelWake(wake.when, mine.c_str(), nullptr));
    }
}

// The user's home on a volume mounted nosuid: no copy could ever become trusted there, so none is placed.
TEST_F(WakeApiNobodyTest, AHomeOnANosuidVolumeIsAnUnsafeFolder) {
    std::string whyNot;
    const std::unique_ptr<kestrin_test::TestMount> volume = kestrin_test::TestMount::Tmpfs(MS_NOSUID, whyNot);
    if (!volume) GTEST_SKIP() << whyNot;
    ASSERT_EQ(0, chown(volume->path().c_str(), kNobody, kNobody));
    ASSERT_EQ(0, symlink(volume->path().c_str(), kNobodyHome.c_str()));
    const std::string identifier = Identifier("nosuid");
    EXPECT_EQ("", AsNobody([&] {
                  return CheckStatus("schedule", kKestrinStatusUnsafeFolder,
                                     KestrinScheduleWake(DaysAhead(2), identifier.c_str(), nullptr));
              }));
    EXPECT_EQ(std::set<std::string>{}, kestrin_test::NamesIn(*volume / ".local/share"));
}

// An installation whose helper is itself root's and set-user-ID, as a package installs it: that file is
// the trusted copy, so nothing is placed and nobody is asked.
TEST_F(WakeApiNobodyTest, AnInstalledSetUserIdHelperIsUsedAsItIs) {
    const std::string installed = KESTRIN_TEST_SANDBOX_HELPER;
    char link[1024];
    const ssize_t linkSize = readlink(installed.c_str(), link, sizeof link);
    ASSERT_GT(linkSize, 0) << "the sandbox's helper is a link to kestrin-tool-sandbox";
    const std::string target(link, static_cast<size_t>(linkSize));
    struct Restore {
        std::string installed, target;
        ~Restore() {
            (void)unlink(installed.c_str());
            (void)symlink(target.c_str(), installed.c_str());
        }
    } restore{installed, target};
    const std::string staged = installed + ".staged";
    ASSERT_TRUE(kestrin_test::CopyFile(target, staged, 04555));
    ASSERT_TRUE(kestrin_test::TakeTimesOf(target, staged));  // as a package keeps them
    ASSERT_EQ(0, rename(staged.c_str(), installed.c_str()));
    ASSERT_TRUE(repairtest::IsSetUserIdRoot(repairtest::StateOf(installed)));

    ASSERT_TRUE(repairtest::SetLauncherDecision("refuse"));
    EXPECT_EQ("",
              AsNobody([&] { return ScheduleListCancel(Identifier("installed"), DaysAhead(3), kNobody); }));
    EXPECT_FALSE(repairtest::StateOf(kNobodyCopy).exists);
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
