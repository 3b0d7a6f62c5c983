// The folder and volume probes on real file systems: tmpfs mounted with and without nosuid, FAT on a
// loop device (with and without "quiet"), folders whose group is 99, folders a user may not write.
// This program supplies its own UpTime (scripted readings, to put a file where the probe will look)
// and its own chown (to make one fail on request); both pass through to the real thing otherwise.
#include <gtest/gtest.h>

#include <CoreServices/CoreServices.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <string>

#include "child_checks.h"
#include "client/kestrin_client.h"
#include "status_names.h"
#include "stream_io.h"
#include "temporary_folder.h"
#include "test_mount.h"

namespace {

// Scripted UpTime readings: each call takes the next one; with none left, a counter continues.
std::deque<uint64_t> scriptedReadings;
uint64_t readingsTaken = 0;
uint64_t nextFreeReading = 0x5000000000ull;
// The errno that the next chown fails with (0: the real chown).
int chownFailure = 0;

}  // namespace

AbsoluteTime UpTime(void) noexcept {
    uint64_t value;
    if (!scriptedReadings.empty()) {
        value = scriptedReadings.front();
        scriptedReadings.pop_front();
    } else {
        value = nextFreeReading++;
    }
    ++readingsTaken;
    return AbsoluteTime{static_cast<UInt32>(value), static_cast<UInt32>(value >> 32)};
}

extern "C" int chown(const char *path, uid_t owner, gid_t group) noexcept {
    if (chownFailure != 0) {
        errno = chownFailure;
        chownFailure = 0;
        return -1;
    }
    return static_cast<int>(syscall(SYS_chown, path, owner, group));
}

namespace {

using kestrin_test::TestMount;

FSRef RefFor(const std::string &path) {
    FSRef ref{};
    EXPECT_STATUS(noErr, FSPathMakeRef(reinterpret_cast<const UInt8 *>(path.c_str()), &ref, nullptr)) << path;
    return ref;
}

// The probe's answer and result, with what it wrote to standard error; the answer starts as 7 so that
// an untouched one shows.
struct Probe {
    OSStatus result = 0;
    int answer = 7;
    std::string errorOutput;
};

Probe ProbeFolder(const std::string &folder) {
    Probe probe;
    const FSRef ref = RefFor(folder);
    kestrin_test::TemporaryFolder capture("kestrin-stderr");
    const int file = open((capture / "stderr").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int saved = dup(2);
    (void)fflush(stderr);
    (void)dup2(file, 2);
    Boolean answer = 7;
    probe.result = KestrinIsFolderIgnoringOwnership(&ref, &answer);
    (void)fflush(stderr);
    (void)dup2(saved, 2);
    (void)close(saved);
    (void)lseek(file, 0, SEEK_SET);
    probe.errorOutput = kestrin_test::ReadToEnd(file);
    (void)close(file);
    probe.answer = answer;
    return probe;
}

class FolderProbesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scriptedReadings.clear();
        readingsTaken = 0;
        chownFailure = 0;
        ASSERT_TRUE(folder_.ok());
    }
    kestrin_test::TemporaryFolder folder_{"kestrin-probe"};
};

TEST_F(FolderProbesTest, OwnershipHonouredAnswersFalseAfterOneLookAndLeavesNothing) {
    const Probe probe = ProbeFolder(folder_.path());
    EXPECT_STATUS(noErr, probe.result);
    EXPECT_EQ(0, probe.answer);
    EXPECT_EQ("", probe.errorOutput);
    EXPECT_EQ(1u, readingsTaken);
    EXPECT_TRUE(kestrin_test::NamesIn(folder_.path()).empty());
}

// As root: a folder of group 99 that hands its group down (set-group-ID), on a volume that honours
// ownership. The new file reads 99, the probe moves it to 20, the change takes: false.
TEST_F(FolderProbesTest, GroupNinetyNineOnAVolumeThatHonoursOwnershipAnswersFalse) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to group 99 needs root";
    ASSERT_EQ(0, chown(folder_.path().c_str(), 0, kKestrinIgnoredOwnerGroupID));
    ASSERT_EQ(0, chmod(folder_.path().c_str(), 02755));
    const Probe probe = ProbeFolder(folder_.path());
    EXPECT_STATUS(noErr, probe.result);
    EXPECT_EQ(0, probe.answer);
    EXPECT_EQ("", probe.errorOutput);
    EXPECT_TRUE(kestrin_test::NamesIn(folder_.path()).empty());
}

TEST_F(FolderProbesTest, FailingChownWritesTheLineAndGivesItsErrno) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to group 99 needs root";
    ASSERT_EQ(0, chown(folder_.path().c_str(), 0, kKestrinIgnoredOwnerGroupID));
    ASSERT_EQ(0, chmod(folder_.path().c_str(), 02755));
    scriptedReadings = {0xABCDEF0012345678ull};
    chownFailure = EPERM;
    const Probe probe = ProbeFolder(folder_.path());
    EXPECT_STATUS(EPERM, probe.result);
    EXPECT_EQ(7, probe.answer);
    EXPECT_EQ("chown() failed with error 1 on file " + folder_.path() +
                  "/KestrinIsFolderIgnoringOwnership Temp abcdef0012345678\n",
              probe.errorOutput);
    EXPECT_TRUE(kestrin_test::NamesIn(folder_.path()).empty());
}

// The probe's name is formed from the reading ("%lx%lx" of its halves); a file of that name is left
// alone and the next reading names the probe file.
TEST_F(FolderProbesTest, AnExistingFileOfTheProbesNameIsNeverTouched) {
    const std::string taken = folder_ / "KestrinIsFolderIgnoringOwnership Temp 1abc";
    const int fd = open(taken.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kestrin_test::WriteAll(fd, "mine", 4));
    ASSERT_EQ(0, close(fd));
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, taken.c_str(), old, 0));
    struct stat before {};
    ASSERT_EQ(0, stat(taken.c_str(), &before));

    scriptedReadings = {0x100000ABCull, 0x100000ABCull, 0x200000001ull};
    const Probe probe = ProbeFolder(folder_.path());
    EXPECT_STATUS(noErr, probe.result);
    EXPECT_EQ(0, probe.answer);
    EXPECT_EQ(3u, readingsTaken);

    struct stat after {};
    ASSERT_EQ(0, stat(taken.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(before.st_gid, after.st_gid);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
    EXPECT_EQ((std::set<std::string>{"KestrinIsFolderIgnoringOwnership Temp 1abc"}),
              kestrin_test::NamesIn(folder_.path()));
}

TEST_F(FolderProbesTest, NineHundredNinetyNineTakenNamesGiveDupFNErr) {
    const std::string taken = folder_ / "KestrinIsFolderIgnoringOwnership Temp 0ff";
    ASSERT_EQ(0, close(open(taken.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)));
    scriptedReadings.assign(1000, 0xFFull);
    const Probe probe = ProbeFolder(folder_.path());
    EXPECT_STATUS(dupFNErr, probe.result);
    EXPECT_EQ(7, probe.answer);
    EXPECT_EQ(999u, readingsTaken);
    EXPECT_EQ(1u, kestrin_test::NamesIn(folder_.path()).size());
}

TEST_F(FolderProbesTest, AFolderTheUserMayNotWriteGivesTheCreationStatus) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    ASSERT_EQ(0, chmod(folder_.path().c_str(), 0755));
    EXPECT_EQ("", kestrin_test::CheckInChild([&](kestrin_test::ChildChecks &checks) {
                  if (!checks.expect(kestrin_test::BecomeUser(kestrin_test::kNobody), "becoming 65534"))
                      return;
                  const Probe probe = ProbeFolder(folder_.path());
                  checks.expectStatus(afpAccessDenied, probe.result, "the probe");
                  checks.expect(probe.answer == 7, "the answer untouched");
                  checks.expect(probe.errorOutput.empty(), "nothing on standard error");
              }));
    EXPECT_TRUE(kestrin_test::NamesIn(folder_.path()).empty());
}

TEST_F(FolderProbesTest, ReferencesThatNameNothing) {
    const FSRef nothing{};
    Boolean answer = 7;
    EXPECT_STATUS(paramErr, KestrinIsFolderIgnoringOwnership(&nothing, &answer));
    EXPECT_STATUS(paramErr, KestrinIsVolumeNoSetuid(&nothing, &answer));
    ASSERT_EQ(0, mkdir((folder_ / "gone").c_str(), 0700));
    const FSRef removed = RefFor(folder_ / "gone");
    ASSERT_EQ(0, rmdir((folder_ / "gone").c_str()));
    EXPECT_STATUS(ENOENT, KestrinIsVolumeNoSetuid(&removed, &answer));
    EXPECT_STATUS(fnfErr, KestrinIsFolderIgnoringOwnership(&removed, &answer));
    EXPECT_EQ(7, answer);
}

TEST(FolderProbesOnTmpfs, NosuidIsReadFromTheMount) {
    for (const bool nosuid : {true, false}) {
        SCOPED_TRACE(nosuid ? "nosuid" : "suid");
        std::string whyNot;
        const auto mount = TestMount::Tmpfs(nosuid ? MS_NOSUID : 0, whyNot);
        if (!mount) GTEST_SKIP() << whyNot;
        const FSRef folder = RefFor(mount->path());
        Boolean answer = 7;
        EXPECT_STATUS(noErr, KestrinIsVolumeNoSetuid(&folder, &answer));
        EXPECT_EQ(nosuid, answer != 0);
        answer = 7;
        EXPECT_STATUS(noErr, KestrinIsFolderIgnoringOwnership(&folder, &answer));
        EXPECT_EQ(0, answer) << "tmpfs honours ownership";
        EXPECT_TRUE(kestrin_test::NamesIn(mount->path()).empty());
    }
}

// FAT keeps no owner: every item reads group 99. With "quiet" the kernel accepts the probe's chown and
// changes nothing (true); without it refuses the change of group (EPERM after the line). Either way
// the folder never receives a copy.
TEST(FolderProbesOnFat, AVolumeWithoutOwnershipNeverPassesTheProbe) {
    const struct {
        const char *options;
        OSStatus result;
        int answer;
    } cases[] = {{"quiet", noErr, 1}, {"", EPERM, 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        std::string whyNot;
        const auto mount = TestMount::Fat(c.options, whyNot);
        if (!mount) GTEST_SKIP() << whyNot;
        const Probe probe = ProbeFolder(mount->path());
        EXPECT_STATUS(c.result, probe.result);
        EXPECT_EQ(c.answer, probe.answer);
        EXPECT_EQ(c.result == EPERM, probe.errorOutput.find("chown() failed with error 1 on file ") == 0)
            << probe.errorOutput;
        EXPECT_TRUE(kestrin_test::NamesIn(mount->path()).empty());
    }
}

}  // namespace
