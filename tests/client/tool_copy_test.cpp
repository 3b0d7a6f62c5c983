// Finding and placing trusted copies of the tool, with the Folder Manager's roots in a temporary
// folder: which copy the searches return (and that they create and probe nothing), what placement
// replaces and refuses, the trust test, the file copy, and the folder item URL.
#include <gtest/gtest.h>

#include <CoreServices/CoreServices.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "child_checks.h"
#include "client/kestrin_client.h"
#include "folder_manager_internal.h"
#include "platform/common/cf_owner.h"
#include "status_names.h"
#include "stream_io.h"
#include "temporary_folder.h"
#include "test_mount.h"

namespace {

using kestrin::CFOwner;
using kestrin::coreservices::FolderRoots;
using kestrin::coreservices::SetFolderRootsForTesting;
using kestrin_test::TestMount;

// Builds a small file tree in a temporary folder for each fixture-based test, points the Folder
// Manager at it, and checks which copy of a pretend tool is found or placed there. SetUp makes the
// home, the root and the shipped tool, which place() and placed() then use; a test may first plant
// trusted copies or move the home to a mounted volume. Failing calls get a sentinel in their
// result slot, so the tests also see whether the slot was written. The roots and the umask belong
// to the whole process, so TearDown puts them back.
constexpr char kLibexec[] = KESTRIN_LIBEXECDIR;
// A sentinel that a slot the call must not write keeps.
const CFURLRef kUntouched = reinterpret_cast<CFURLRef>(static_cast<uintptr_t>(0x5A5A));

// The shipped tool's times: seconds with nanoseconds, which copies keep to the microsecond.
constexpr struct timespec kShippedAccess = {1700000000, 123456789};
// A hundred seconds later than the access time, so a copy with the two times swapped would fail.
// The trust test looks at the second alone; a copy's fraction comes out as 987654000.
constexpr struct timespec kShippedModification = {1700000100, 987654321};

// Resolves against any base URL, so the result compares directly with the absolute paths of the
// fixture. A null URL gives a readable marker, and a failed placement then shows as a mismatch,
// not a crash.
std::string PathOf(CFURLRef url) {
    UInt8 path[1024];
    if (url == nullptr || !CFURLGetFileSystemRepresentation(url, true, path, sizeof path)) return "<no path>";
    return reinterpret_cast<const char *>(path);
}

CFOwner<CFURLRef> UrlFor(const std::string &path) {
    return CFOwner<CFURLRef>(CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8 *>(path.data()), static_cast<CFIndex>(path.size()), false));
}

// Makes each missing folder from the top down. The search starts at index 1 to skip the leading
// slash: "/a/b" gives "/a", then, with no slash left, the whole path, after which it returns.
// Whatever already stands at a step counts as made, even a file; only a further step below it
// would then fail.
bool MakeFolders(const std::string &path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// Creates the parent folders too, so the path must contain a slash. The file is opened with 0600
// and gets its real mode last, through chmod, which the umask does not affect.
bool WriteFile(const std::string &path, const std::string &bytes, mode_t mode) {
    if (!MakeFolders(path.substr(0, path.rfind('/')))) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = kestrin_test::WriteAll(fd, bytes);
    // close comes first in the chain so that the descriptor is released even when the write
    // failed.
    return close(fd) == 0 && written && chmod(path.c_str(), mode) == 0;
}

bool SetTimes(const std::string &path, struct timespec access, struct timespec modification) {
    const struct timespec times[2] = {access, modification};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// The marker keeps a file that cannot be opened distinct from an empty one.
std::string Contents(const std::string &path) {
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<unreadable>";
    bytes = kestrin_test::ReadToEnd(fd);
    (void)close(fd);
    return bytes;
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. On failure the mode
// is 0, which no file type test accepts; the tests use S_ISREG on the result to show that no file
// is there.
struct stat StatOf(const std::string &path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) info.st_mode = 0;
    return info;
}

// A home folder and the local and system domains in a temporary folder; the shipped tool beside them.
class ToolCopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        home_ = folder_ / "home";
        root_ = folder_ / "root";
        ASSERT_TRUE(MakeFolders(home_));
        ASSERT_TRUE(MakeFolders(root_ + "/usr/local"));
        shipped_ = folder_ / "app/kestrin-tool";
        ASSERT_TRUE(WriteFile(shipped_, shippedBytes_, 0755));
        ASSERT_TRUE(SetTimes(shipped_, kShippedAccess, kShippedModification));
        shippedURL_ = UrlFor(shipped_);
        useHome(home_);
        // Set to a known value because a placed copy's mode depends on it: 0755 less 022 stays
        // 0755, which expectPlacedCopy demands.
        mask_ = umask(022);
    }
    void TearDown() override {
        (void)umask(mask_);
        (void)SetFolderRootsForTesting(nullptr);
    }

    // Also used after SetUp to move the home onto a mounted volume. home_ has to change with the
    // roots, because userCopy() and temporaryCopy() are built from it on each call; the local and
    // system domains stay under root_.
    void useHome(const std::string &home) {
        const FolderRoots roots{home.c_str(), root_.c_str(), nullptr};
        ASSERT_TRUE(SetFolderRootsForTesting(&roots));
        home_ = home;
    }

    // This and the next three are the places a search may find a copy, in the order in which the
    // searches prefer them.
    std::string userCopy() const { return home_ + "/.local/share/kestrin/kestrin-tool"; }
    std::string localCopy() const { return root_ + "/usr/local/" + kLibexec + "/kestrin/kestrin-tool"; }
    std::string systemCopy() const { return root_ + "/usr/" + kLibexec + "/kestrin/kestrin-tool"; }
    std::string temporaryCopy() const { return home_ + "/.cache/tmp/kestrin/kestrin-tool"; }

    // A copy as self-repair leaves it: root's, 0104555, the shipped tool's size and modification second
    // (a different fraction of it).
    void makeTrustedCopy(const std::string &path, const std::string &bytes = "") {
        ASSERT_TRUE(WriteFile(path, bytes.empty() ? shippedBytes_ : bytes, 0555));
        ASSERT_EQ(0, chown(path.c_str(), 0, 0));
        // Must follow the chown: Linux clears the set-user-ID bit of an executable file when its
        // owner is set, even by root. The times come last because writing the bytes changes them.
        ASSERT_EQ(0, chmod(path.c_str(), 04555));
        ASSERT_TRUE(SetTimes(path, kShippedAccess, {kShippedModification.tv_sec, 5}));
    }

    // On success the caller owns the URL put in the slot and must release it.
    OSStatus place(CFURLRef *copy) {
        return KestrinPlaceToolCopy(shippedURL_.get(), kApplicationSupportFolderType, CFSTR("kestrin"),
                                    CFSTR("kestrin-tool"), copy);
    }

    // The copy's URL from a successful placement, released by the caller's owner.
    CFOwner<CFURLRef> placed() {
        CFURLRef copy = kUntouched;
        const OSStatus result = place(&copy);
        EXPECT_STATUS(noErr, result);
        // The sentinel is not a real object, and releasing it would crash, so after a failure the
        // owner gets null instead.
        return CFOwner<CFURLRef>(result == noErr ? copy : nullptr);
    }

    // What a freshly placed copy is: the shipped bytes, its mode less set-id bits and the umask, its
    // times to the microsecond, not trusted.
    void expectPlacedCopy(const std::string &path) {
        const struct stat copy = StatOf(path);
        EXPECT_TRUE(S_ISREG(copy.st_mode));
        EXPECT_EQ(0755u, copy.st_mode & 07777);
        EXPECT_EQ(geteuid(), copy.st_uid);
        EXPECT_EQ(shippedBytes_, Contents(path));
        EXPECT_EQ(kShippedModification.tv_sec, copy.st_mtim.tv_sec);
        // Integer division drops the last three digits: 987654321 becomes 987654, then 987654000.
        EXPECT_EQ(kShippedModification.tv_nsec / 1000 * 1000, copy.st_mtim.tv_nsec);
    }

    kestrin_test::TemporaryFolder folder_{"kestrin-copies"};
    std::string home_, root_, shipped_;
    // The literal is split after "\x7f" because E is a hexadecimal digit and would otherwise be
    // read as part of the escape. With the 70000 letters the file is 70018 bytes long, so copying
    // it through a buffer of 64 KiB or less takes more than one round.
    const std::string shippedBytes_ = std::string(
                                          "\x7f"
                                          "ELF pretend tool\n") +
                                      std::string(70000, 't');
    CFOwner<CFURLRef> shippedURL_;
    // GoogleTest calls TearDown even after a skipped or failed SetUp; the initial value gives
    // umask something defined when the real mask was not yet saved.
    mode_t mask_ = 022;
};

// Without root the chown to uid 0 in makeTrustedCopy would fail, so the skip comes before any
// folder is made.
class TrustedCopyTest : public ToolCopyTest {
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "trusted copies are root's";
        ToolCopyTest::SetUp();
    }
};

TEST_F(TrustedCopyTest, LocalDomainsCopyIsReturnedWithNothingCreatedOrProbed) {
    makeTrustedCopy(localCopy());
    CFOwner<CFURLRef> copy = placed();
    EXPECT_EQ(localCopy(), PathOf(copy.get()));
    // The home starts empty and the user's domain is searched before the local one, so any name
    // here would have been left by that search.
    EXPECT_TRUE(kestrin_test::NamesIn(home_).empty()) << "the user's folder was made, so it was probed";
}

// All four copies exist at first and the preferred one is removed each time. The copy in the
// temporary items stays throughout and is never returned, which puts it after the system domain.
TEST_F(TrustedCopyTest, TheUsersCopyComesBeforeTheLocalAndSystemDomains) {
    makeTrustedCopy(systemCopy());
    makeTrustedCopy(localCopy());
    makeTrustedCopy(userCopy());
    makeTrustedCopy(temporaryCopy());
    EXPECT_EQ(userCopy(), PathOf(placed().get()));
    ASSERT_EQ(0, unlink(userCopy().c_str()));
    EXPECT_EQ(localCopy(), PathOf(placed().get()));
    ASSERT_EQ(0, unlink(localCopy().c_str()));
    EXPECT_EQ(systemCopy(), PathOf(placed().get()));
}

TEST_F(TrustedCopyTest, ACopyOnlyInTheUsersTemporaryItemsIsReturned) {
    makeTrustedCopy(temporaryCopy());
    EXPECT_EQ(temporaryCopy(), PathOf(placed().get()));
    // A fresh placement would have made ".local" as well, so its absence shows that the copy was
    // found and not placed.
    EXPECT_EQ(std::set<std::string>{".cache"}, kestrin_test::NamesIn(home_));
}

// An application that ships the installed tool itself (its installation prefix as its bundle) finds
// the installed, set-user-ID tool as its trusted copy: nothing is placed and nobody is asked.
TEST_F(TrustedCopyTest, AnInstalledApplicationFindsTheInstalledToolItself) {
    makeTrustedCopy(systemCopy());
    // Here the shipped tool and the candidate are the same file, so it gets the shipped times in
    // full, fraction included.
    ASSERT_TRUE(SetTimes(systemCopy(), kShippedAccess, kShippedModification));
    // The 4 counts the bytes of "/usr". The temporary string lives until the end of the whole
    // declaration, so its pointer is still valid during the call.
    CFOwner<CFURLRef> prefix(CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8 *>((root_ + "/usr").c_str()),
        static_cast<CFIndex>(root_.size() + 4), true));
    CFOwner<CFBundleRef> installation(CFBundleCreate(nullptr, prefix.get()));
    ASSERT_TRUE(installation);
    CFURLRef copy = kUntouched;
    ASSERT_STATUS(noErr, KestrinPlaceToolCopyFromBundle(installation.get(), CFSTR("kestrin-tool"),
                                                        kApplicationSupportFolderType, CFSTR("kestrin"),
                                                        CFSTR("kestrin-tool"), &copy));
    CFOwner<CFURLRef> owned(copy);
    EXPECT_EQ(systemCopy(), PathOf(copy));
    EXPECT_TRUE(kestrin_test::NamesIn(home_).empty());

    // The first URL is still held by the owner, so overwriting the variable leaks nothing. A tool
    // name the bundle does not have must fail without touching the slot.
    copy = kUntouched;
    EXPECT_STATUS(coreFoundationUnknownErr,
                  KestrinPlaceToolCopyFromBundle(installation.get(), CFSTR("no-such-tool"),
                                                 kApplicationSupportFolderType, CFSTR("kestrin"),
                                                 CFSTR("kestrin-tool"), &copy));
    EXPECT_EQ(kUntouched, copy);
}

TEST_F(ToolCopyTest, WithoutATrustedCopyAFreshOneIsPlacedInTheUsersFolder) {
    CFOwner<CFURLRef> copy = placed();
    EXPECT_EQ(userCopy(), PathOf(copy.get()));
    expectPlacedCopy(userCopy());
    // Starts true, so the check below passes only if the call really writes false.
    Boolean trusted = true;
    EXPECT_STATUS(noErr, KestrinIsTrustedToolCopy(shippedURL_.get(), copy.get(), &trusted));
    EXPECT_FALSE(trusted);
    // Not trusted, so placed afresh each time.
    ASSERT_EQ(0, chmod(userCopy().c_str(), 0700));
    // The mode was just changed to 0700. Cloning over an existing file keeps that file's mode, so
    // finding 0755 again shows that the old copy was removed first and not merely overwritten.
    CFOwner<CFURLRef> again = placed();
    EXPECT_EQ(userCopy(), PathOf(again.get()));
    expectPlacedCopy(userCopy());
}

TEST_F(TrustedCopyTest, ACopyOfAnotherSizeIsReplaced) {
    // Only the size differs from a trusted copy; owner, mode and modification second all match.
    makeTrustedCopy(userCopy(), shippedBytes_ + "an older version");
    CFOwner<CFURLRef> copy = placed();
    EXPECT_EQ(userCopy(), PathOf(copy.get()));
    expectPlacedCopy(userCopy());
}

TEST_F(ToolCopyTest, WhatStandsAtTheCopysPath) {
    // An empty folder goes; a dangling link goes (its target is never made).
    ASSERT_TRUE(MakeFolders(userCopy()));
    EXPECT_EQ(userCopy(), PathOf(placed().get()));
    expectPlacedCopy(userCopy());
    ASSERT_EQ(0, unlink(userCopy().c_str()));
    ASSERT_EQ(0, symlink((folder_ / "elsewhere").c_str(), userCopy().c_str()));
    EXPECT_EQ(userCopy(), PathOf(placed().get()));
    expectPlacedCopy(userCopy());
    // Had the copy been written through the link, a regular file would now stand at the link's
    // target.
    EXPECT_FALSE(S_ISREG(StatOf(folder_ / "elsewhere").st_mode));

    // A folder that is not empty stays, with what it holds: rmdir's errno.
    ASSERT_EQ(0, unlink(userCopy().c_str()));
    // WriteFile makes the parents, so the copy's own path becomes a folder with one file in it.
    ASSERT_TRUE(WriteFile(userCopy() + "/keep", "kept", 0644));
    CFURLRef copy = kUntouched;
    EXPECT_STATUS(ENOTEMPTY, place(&copy));
    EXPECT_EQ(kUntouched, copy);
    EXPECT_EQ("kept", Contents(userCopy() + "/keep"));
}

TEST_F(ToolCopyTest, AMissingShippedToolIsItsErrno) {
    ASSERT_EQ(0, unlink(shipped_.c_str()));
    CFURLRef copy = kUntouched;
    EXPECT_STATUS(ENOENT, place(&copy));
    EXPECT_EQ(kUntouched, copy);
    // Holds whether the copy was never begun or was removed after the failure.
    EXPECT_FALSE(S_ISREG(StatOf(userCopy()).st_mode));
}

// The user's folder on a volume that cannot hold a working set-user-ID copy: refused, nothing placed.
TEST_F(ToolCopyTest, AUsersFolderOnANosuidTmpfsIsRefused) {
    std::string whyNot;
    const auto mount = TestMount::Tmpfs(MS_NOSUID, whyNot);
    if (!mount) GTEST_SKIP() << whyNot;
    useHome(mount->path());
    CFURLRef copy = kUntouched;
    EXPECT_STATUS(kKestrinUnsafeFolderErr, place(&copy));
    EXPECT_EQ(kUntouched, copy);
    EXPECT_TRUE(kestrin_test::NamesIn(home_ + "/.local/share").empty());
}

TEST_F(ToolCopyTest, AUsersFolderOnFatIsRefused) {
    // FAT stores neither owners nor set-user-ID bits. With "quiet" the driver reports success for
    // mode changes it does not carry out, so placement has to notice that itself and gives its own
    // error; without it the refused change surfaces as EPERM.
    const struct {
        const char *options;
        OSStatus result;
    } cases[] = {{"quiet", kKestrinUnsafeFolderErr}, {"", EPERM}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        std::string whyNot;
        const auto mount = TestMount::Fat(c.options, whyNot);
        if (!mount) GTEST_SKIP() << whyNot;
        useHome(mount->path());
        CFURLRef copy = kUntouched;
        EXPECT_STATUS(c.result, place(&copy));
        EXPECT_EQ(kUntouched, copy);
        EXPECT_TRUE(kestrin_test::NamesIn(home_ + "/.local/share").empty());
    }
}

TEST_F(TrustedCopyTest, TheTrustTest) {
    const std::string candidate = folder_ / "candidate";
    // Rows two to seven each change one property of the first, so a wrong answer names the
    // property at fault. The last row has other bytes but the same size and is still trusted: the
    // test does not compare contents.
    const struct {
        const char *what;
        mode_t mode;
        uid_t owner;
        std::string bytes;
        time_t modificationSecond;
        bool trusted;
    } cases[] = {
        {"as repaired", 04555, 0, shippedBytes_, kShippedModification.tv_sec, true},
        {"with a write bit", 04755, 0, shippedBytes_, kShippedModification.tv_sec, false},
        {"without set-user-ID", 0555, 0, shippedBytes_, kShippedModification.tv_sec, false},
        {"with set-group-ID", 06555, 0, shippedBytes_, kShippedModification.tv_sec, false},
        {"another owner", 04555, kestrin_test::kNobody, shippedBytes_, kShippedModification.tv_sec, false},
        {"another size", 04555, 0, shippedBytes_ + "x", kShippedModification.tv_sec, false},
        {"another second", 04555, 0, shippedBytes_, kShippedModification.tv_sec + 1, false},
        {"other bytes of the same size", 04555, 0, std::string(shippedBytes_.size(), 'z'),
         kShippedModification.tv_sec, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile(candidate, c.bytes, 0555));
        ASSERT_EQ(0, chown(candidate.c_str(), c.owner, 0));
        ASSERT_EQ(0, chmod(candidate.c_str(), c.mode));
        // The fraction is 1 where the shipped tool has 987654321, so the trusted rows also show
        // that fractions are ignored.
        ASSERT_TRUE(SetTimes(candidate, kShippedAccess, {c.modificationSecond, 1}));
        // Neither true nor false, so a slot that was not written can be told from an answer.
        Boolean trusted = 7;
        EXPECT_STATUS(noErr, KestrinIsTrustedToolCopy(shippedURL_.get(), UrlFor(candidate).get(), &trusted));
        EXPECT_EQ(c.trusted, trusted != 0);
        // Each row starts with a new file, and after the last one the path is empty for the
        // missing candidate check below.
        ASSERT_EQ(0, unlink(candidate.c_str()));
    }
    Boolean trusted = 7;
    EXPECT_STATUS(noErr, KestrinIsTrustedToolCopy(shippedURL_.get(), UrlFor(candidate).get(), &trusted));
    EXPECT_EQ(0, trusted) << "a missing candidate is not trusted";
    // A missing candidate is an answer, but a missing or null shipped tool is an error, and then
    // the slot keeps its 7.
    trusted = 7;
    EXPECT_STATUS(ENOENT,
                  KestrinIsTrustedToolCopy(UrlFor(folder_ / "none").get(), shippedURL_.get(), &trusted));
    EXPECT_STATUS(coreFoundationUnknownErr, KestrinIsTrustedToolCopy(nullptr, shippedURL_.get(), &trusted));
    EXPECT_EQ(7, trusted);
}

TEST_F(ToolCopyTest, CloneKeepsPermissionBitsLessSetIdAndTheUmaskAndTimesToTheMicrosecond) {
    const std::string source = folder_ / "source";
    const std::string destination = folder_ / "destination";
    ASSERT_TRUE(WriteFile(source, "tool bytes", 04555));
    ASSERT_TRUE(SetTimes(source, kShippedAccess, kShippedModification));
    (void)umask(027);
    ASSERT_STATUS(noErr, KestrinCloneFile(source.c_str(), destination.c_str()));
    // Taken before the contents are read, because reading may move the access time checked below.
    const struct stat copy = StatOf(destination);
    // 04555 loses its set-user-ID bit, and 0555 less the umask 027 leaves 0550.
    EXPECT_EQ(0550u, copy.st_mode & 07777);
    EXPECT_EQ("tool bytes", Contents(destination));
    EXPECT_EQ(kShippedAccess.tv_sec, copy.st_atim.tv_sec);
    EXPECT_EQ(123456000, copy.st_atim.tv_nsec);
    EXPECT_EQ(kShippedModification.tv_sec, copy.st_mtim.tv_sec);
    EXPECT_EQ(987654000, copy.st_mtim.tv_nsec);

    // An existing destination is truncated and keeps its own mode.
    ASSERT_TRUE(WriteFile(destination, "a much longer earlier content", 0600));
    ASSERT_STATUS(noErr, KestrinCloneFile(source.c_str(), destination.c_str()));
    EXPECT_EQ("tool bytes", Contents(destination));
    EXPECT_EQ(0600u, StatOf(destination).st_mode & 07777);

    // Failures come back as plain errno values: no source, no folder for the destination, and a
    // destination that is itself a folder.
    EXPECT_STATUS(ENOENT, KestrinCloneFile((folder_ / "none").c_str(), destination.c_str()));
    EXPECT_STATUS(ENOENT, KestrinCloneFile(source.c_str(), (folder_ / "none/destination").c_str()));
    EXPECT_STATUS(EISDIR, KestrinCloneFile(source.c_str(), folder_.path().c_str()));
}

TEST_F(ToolCopyTest, FolderItemURL) {
    CFURLRef item = kUntouched;
    EXPECT_STATUS(fnfErr, KestrinFolderItemURL(kUserDomain, kPreferencesFolderType, CFSTR("app"), CFSTR("x"),
                                               false, &item));
    EXPECT_EQ(kUntouched, item);
    ASSERT_TRUE(MakeFolders(home_ + "/.config"));
    // The domain's folder now exists but "app" inside it does not, which is the same error when
    // creation is not asked for.
    EXPECT_STATUS(fnfErr, KestrinFolderItemURL(kUserDomain, kPreferencesFolderType, CFSTR("app"), CFSTR("x"),
                                               false, &item));
    EXPECT_EQ(kUntouched, item);

    item = nullptr;
    ASSERT_STATUS(noErr, KestrinFolderItemURL(kUserDomain, kPreferencesFolderType, CFSTR("app"), CFSTR("x"),
                                              true, &item));
    CFOwner<CFURLRef> owned(item);
    EXPECT_EQ(home_ + "/.config/app/x", PathOf(item));
    // Only the folder is created; the item's URL is returned without the item existing, and as a
    // file's, with no trailing slash.
    EXPECT_TRUE(S_ISDIR(StatOf(home_ + "/.config/app").st_mode));
    EXPECT_FALSE(CFURLHasDirectoryPath(item));

    item = nullptr;
    ASSERT_STATUS(
        noErr, KestrinFolderItemURL(kUserDomain, kPreferencesFolderType, nullptr, CFSTR("y"), false, &item));
    // Releases the URL from the previous call before taking this one.
    owned.reset(item);
    EXPECT_EQ(home_ + "/.config/y", PathOf(item));

    // One unit more than the 255 a file name may have on HFS Plus, which makes it a bad name even
    // with creation allowed.
    const std::u16string units(256, u'n');
    CFOwner<CFStringRef> tooLong(
        CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar *>(units.data()), 256));
    item = kUntouched;
    EXPECT_STATUS(bdNamErr, KestrinFolderItemURL(kUserDomain, kPreferencesFolderType, tooLong.get(),
                                                 CFSTR("x"), true, &item));
    EXPECT_EQ(kUntouched, item);
    EXPECT_STATUS(coreFoundationUnknownErr,
                  KestrinFolderItemURL(kUserDomain, kPreferencesFolderType, nullptr, nullptr, false, &item));
    // Unlike the failures above, a null item name sets the slot to null: it still held the
    // sentinel before the call.
    EXPECT_EQ(nullptr, item);
    EXPECT_STATUS(nsvErr, KestrinFolderItemURL(kNetworkDomain, kPreferencesFolderType, nullptr, CFSTR("x"),
                                               true, &item));
    CFOwner<CFURLRef> none(KestrinFindTrustedToolCopy(kNetworkDomain, kApplicationSupportFolderType,
                                                      CFSTR("kestrin"), CFSTR("kestrin-tool"),
                                                      shippedURL_.get()));
    // The network domain has no folder here, so the search gives null; placement can pass over it
    // and still reach the system domain.
    EXPECT_FALSE(none);
}

// The order decides which copy wins when several are trusted, and the closing zero lets the list
// be walked without a count.
TEST(ToolCopyDomains, UserLocalNetworkSystemThenZero) {
    const SInt16 expected[] = {kUserDomain, kLocalDomain, kNetworkDomain, kSystemDomain, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], kKestrinToolCopyDomains[i]) << i;
    EXPECT_EQ(-32763, kKestrinToolCopyDomains[0]);
}

}  // namespace
