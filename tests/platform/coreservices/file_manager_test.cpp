// The File Manager stand-in on a temporary folder: references and paths, exclusive creation, names,
// catalog information, deletion, URLs from references, UpTime.
#include <gtest/gtest.h>

#include <CoreServices/CoreServices.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "child_checks.h"
#include "coreservices_test_support.h"
#include "platform/common/cf_owner.h"
#include "status_names.h"
#include "temporary_folder.h"
#include "test_mount.h"

namespace {

using cstest::Name;
using cstest::PathOf;
using cstest::RefFor;
using cstest::Units;
using kestrin::CFOwner;

// Runs the File Manager calls against real items in a fresh temporary folder and compares the
// outcome with what POSIX calls say about the same items. SetUp turns the folder's path into
// parent_, the reference under which the fixture's tests create and look up names. Items are made
// through the File Manager or directly with mkdir, symlink and open, then inspected from the other
// side with stat, Exists or PathOf. The last two tests do without the fixture: one needs a mounted
// FAT volume and skips when it cannot have one, the other reads UpTime alone.
class FileManagerTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps gtest from running the test body, so the tests use folder_ and
    // parent_ without checking them again.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_STATUS(
            noErr, FSPathMakeRef(reinterpret_cast<const UInt8 *>(folder_.path().c_str()), &parent_, nullptr));
    }

    // The length goes over in UTF-16 units and no terminator is relied on, so a name with a NUL
    // inside reaches the call whole. `made` may stay null when only the status matters.
    OSErr createFile(const std::u16string &name, FSRef *made = nullptr) {
        return FSCreateFileUnicode(&parent_, name.size(), Units(name), kFSCatInfoNone, nullptr, made,
                                   nullptr);
    }

    // Uses lstat, so a dangling link counts as present and its target is not consulted. An lstat
    // failure of whatever kind reads as absent.
    static bool Exists(const std::string &path) {
        struct stat info;
        return lstat(path.c_str(), &info) == 0;
    }

    kestrin_test::TemporaryFolder folder_{"kestrin-files"};
    FSRef parent_{};
};

TEST_F(FileManagerTest, ReferencesFromPathsAreAbsoluteResolvedAndGiveTheirPathBack) {
    ASSERT_EQ(0, mkdir((folder_ / "real").c_str(), 0755));
    // The target is relative to the folder that holds the link, not to the current directory.
    ASSERT_EQ(0, symlink("real", (folder_ / "link").c_str()));
    FSRef ref{};
    Boolean isDirectory = false;
    // isDirectory starts as false, so a true afterwards can only come from the call.
    ASSERT_STATUS(noErr, FSPathMakeRef(reinterpret_cast<const UInt8 *>((folder_ / "link").c_str()), &ref,
                                       &isDirectory));
    EXPECT_TRUE(isDirectory);
    EXPECT_EQ(folder_ / "real", PathOf(ref));

    // A relative path is taken from the current directory, which belongs to the whole process; the
    // test moves into the folder for one call and then leaves it for "/".
    ASSERT_EQ(0, chdir(folder_.path().c_str()));
    ASSERT_STATUS(noErr, FSPathMakeRef(reinterpret_cast<const UInt8 *>("real/../real"), &ref, nullptr));
    EXPECT_EQ(folder_ / "real", PathOf(ref));
    ASSERT_EQ(0, chdir("/"));

    // Both failing calls are handed the reference that already names "real". The buffer checks
    // below read it again, so a failure must leave it as it was.
    EXPECT_STATUS(fnfErr,
                  FSPathMakeRef(reinterpret_cast<const UInt8 *>((folder_ / "none").c_str()), &ref, nullptr));
    EXPECT_STATUS(paramErr, FSPathMakeRef(reinterpret_cast<const UInt8 *>(""), &ref, nullptr));

    // The path with its NUL must fit the buffer; nothing is written when it does not.
    const std::string path = folder_ / "real";
    // One byte more than the path, filled with a marker that shows a partial write. For a path of
    // 30 bytes the buffer holds 31: a stated size of 30 has no room for the NUL and is refused, 31
    // succeeds.
    std::string buffer(path.size() + 1, 'x');
    EXPECT_STATUS(buffersTooSmall, FSRefMakePath(&ref, reinterpret_cast<UInt8 *>(buffer.data()),
                                                 static_cast<UInt32>(path.size())));
    EXPECT_EQ(std::string(path.size() + 1, 'x'), buffer);
    EXPECT_STATUS(noErr, FSRefMakePath(&ref, reinterpret_cast<UInt8 *>(buffer.data()),
                                       static_cast<UInt32>(path.size() + 1)));
    EXPECT_STREQ(path.c_str(), buffer.c_str());

    // A zeroed reference names no item and gets the same paramErr as a null pointer.
    const FSRef nothing{};
    UInt8 out[16];
    EXPECT_STATUS(paramErr, FSRefMakePath(&nothing, out, sizeof out));
    EXPECT_STATUS(paramErr, FSRefMakePath(nullptr, out, sizeof out));
}

TEST_F(FileManagerTest, CreationIsExclusiveAndNeverFollowsALink) {
    // Fixes the mask for the one creation, so the expected mode does not depend on the mask the
    // test run inherited.
    const mode_t mask = umask(022);
    FSRef made{};
    ASSERT_STATUS(noErr, createFile(Name("probe"), &made));
    umask(mask);
    EXPECT_EQ(folder_ / "probe", PathOf(made));
    struct stat info {};
    ASSERT_EQ(0, stat((folder_ / "probe").c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // 07777 drops the file type bits. 0666 under the mask 022 leaves 0644.
    EXPECT_EQ(0644u, info.st_mode & 07777);

    EXPECT_STATUS(dupFNErr, createFile(Name("probe")));
    // "target" does not exist, so a creation that followed the link would succeed and make it. The
    // link itself must count as the taken name, and "target" must still be absent afterwards.
    ASSERT_EQ(0, symlink("target", (folder_ / "dangling").c_str()));
    EXPECT_STATUS(dupFNErr, createFile(Name("dangling")));
    EXPECT_FALSE(Exists(folder_ / "target"));

    FSRef dir{};
    UInt32 dirID = 0;
    const std::u16string sub = Name("sub");
    ASSERT_STATUS(noErr, FSCreateDirectoryUnicode(&parent_, sub.size(), Units(sub), kFSCatInfoNone, nullptr,
                                                  &dir, nullptr, &dirID));
    EXPECT_EQ(folder_ / "sub", PathOf(dir));
    ASSERT_EQ(0, stat((folder_ / "sub").c_str(), &info));
    // The folder's ID is its inode number cut to 32 bits; the cast makes the comparison hold where
    // inode numbers are wider.
    EXPECT_EQ(static_cast<UInt32>(info.st_ino), dirID);
    EXPECT_STATUS(dupFNErr, FSCreateDirectoryUnicode(&parent_, sub.size(), Units(sub), kFSCatInfoNone,
                                                     nullptr, nullptr, nullptr, nullptr));
    // `made` is a regular file, so the parent is what fails, and the error differs from the one
    // for a missing item. The temporary name lives until the call has returned.
    EXPECT_STATUS(dirNFErr,
                  FSCreateFileUnicode(&made, 1, Units(Name("x")), kFSCatInfoNone, nullptr, nullptr, nullptr));
}

TEST_F(FileManagerTest, NamesAreCheckedBeforeAnythingIsTouched) {
    // In UTF-8 these 255 units take 255 bytes, so the name sits exactly at the limit of both units
    // and bytes.
    const std::u16string longest(255, u'n');
    ASSERT_STATUS(noErr, createFile(longest));
    EXPECT_TRUE(Exists(folder_ / std::string(255, 'n')));

    // The name with a NUL is built with an explicit length of 3, or it would end after "a". The
    // last case passes the count of units but needs 255 * 3 = 765 bytes in UTF-8, which is why the
    // byte length has to be checked apart from the unit count.
    const struct {
        const char *what;
        std::u16string name;
        OSErr expected;
    } cases[] = {
        {"256 units", std::u16string(256, u'n'), bdNamErr},
        {"empty", u"", bdNamErr},
        {"a slash", u"a/b", bdNamErr},
        {"a NUL", std::u16string(u"a\0b", 3), bdNamErr},
        {"dot", u".", bdNamErr},
        {"dot dot", u"..", bdNamErr},
        {"an unpaired high surrogate", u"a\xD800", bdNamErr},
        {"an unpaired low surrogate", std::u16string(1, u'\xDC00'), bdNamErr},
        {"255 units of three bytes each", std::u16string(255, u'\x20AC'), bdNamErr},  // over NAME_MAX
    };
    // Each name goes through creation and look-up. None of these items exists, so bdNamErr from
    // the look-up, where a valid name would give fnfErr, shows that the name is judged before the
    // search.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STATUS(c.expected, createFile(c.name));
        FSRef ref{};
        EXPECT_STATUS(c.expected,
                      FSMakeFSRefUnicode(&parent_, c.name.size(), Units(c.name), kTextEncodingUnknown, &ref));
    }
    // Two units, one character: a surrogate pair is a name's character like any other.
    const std::u16string pair = u"\xD83D\xDE00";
    ASSERT_STATUS(noErr, createFile(pair));
    // The pair D83D DE00 is the code point U+1F600, which UTF-8 writes as these four bytes.
    // Encoding each half by itself would give six bytes and another file name.
    EXPECT_TRUE(Exists(folder_ / "\xF0\x9F\x98\x80"));
}

TEST_F(FileManagerTest, LookUpNamesTheItemItselfAndReportsWhatIsMissing) {
    // The link points to a folder, so following it by mistake would change both the path and the
    // directory flag checked below.
    ASSERT_EQ(0, symlink("/", (folder_ / "link").c_str()));
    FSRef ref{};
    const std::u16string link = Name("link");
    ASSERT_STATUS(noErr, FSMakeFSRefUnicode(&parent_, link.size(), Units(link), kTextEncodingUnknown, &ref));
    EXPECT_EQ(folder_ / "link", PathOf(ref));
    FSCatalogInfo info{};
    ASSERT_STATUS(noErr, FSGetCatalogInfo(&ref, kFSCatInfoNodeFlags, &info, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, info.nodeFlags & kFSNodeIsDirectoryMask) << "the link, not the root it points to";

    const std::u16string none = Name("none");
    // Three failures are kept apart: the item is missing in a good folder (fnfErr), the parent is
    // a file (dirNFErr), and the parent reference names nothing (paramErr).
    EXPECT_STATUS(fnfErr, FSMakeFSRefUnicode(&parent_, none.size(), Units(none), kTextEncodingUnknown, &ref));
    FSRef file{};
    ASSERT_STATUS(noErr, createFile(Name("file"), &file));
    EXPECT_STATUS(dirNFErr, FSMakeFSRefUnicode(&file, none.size(), Units(none), kTextEncodingUnknown, &ref));
    const FSRef nothing{};
    EXPECT_STATUS(paramErr,
                  FSMakeFSRefUnicode(&nothing, none.size(), Units(none), kTextEncodingUnknown, &ref));
}

TEST_F(FileManagerTest, CatalogInformationReadsAndChangesOwnerGroupAndMode) {
    FSRef file{};
    ASSERT_STATUS(noErr, createFile(Name("file"), &file));
    // Growing the empty file gives the size check a value that a zeroed info could not match.
    ASSERT_EQ(0, truncate((folder_ / "file").c_str(), 1000));
    FSCatalogInfo info{};
    FSRef parent{};
    ASSERT_STATUS(noErr,
                  FSGetCatalogInfo(&file, kFSCatInfoPermissions | kFSCatInfoNodeFlags | kFSCatInfoDataSizes,
                                   &info, nullptr, nullptr, &parent));
    EXPECT_EQ(folder_.path(), PathOf(parent));
    struct stat st {};
    ASSERT_EQ(0, stat((folder_ / "file").c_str(), &st));
    EXPECT_EQ(st.st_uid, info.permissions.userID);
    EXPECT_EQ(st.st_gid, info.permissions.groupID);
    // The whole mode is compared, file type included; both fit into the 16 bits of the field.
    EXPECT_EQ(static_cast<UInt16>(st.st_mode), info.permissions.mode);
    EXPECT_EQ(0, info.nodeFlags & kFSNodeIsDirectoryMask);
    EXPECT_EQ(1000u, info.dataLogicalSize);
    ASSERT_STATUS(noErr, FSGetCatalogInfo(&parent_, kFSCatInfoNodeFlags, &info, nullptr, nullptr, nullptr));
    EXPECT_NE(0, info.nodeFlags & kFSNodeIsDirectoryMask);
    // A request with a bit the call does not serve is refused, so a caller cannot take an unfilled
    // field for an answer.
    EXPECT_STATUS(paramErr, FSGetCatalogInfo(&file, 0x00000001, &info, nullptr, nullptr, nullptr));

    // Only the mode is new. Owner and group still hold what the first read gave, so this asks for
    // no change of owner and works without root. It relies on the two calls in between leaving
    // info.permissions alone.
    info.permissions.mode = S_IFREG | 0600;
    ASSERT_STATUS(noErr, FSSetCatalogInfo(&file, kFSCatInfoPermissions, &info));
    ASSERT_EQ(0, stat((folder_ / "file").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // The data size can be read through this interface but not set.
    EXPECT_STATUS(paramErr, FSSetCatalogInfo(&file, kFSCatInfoDataSizes, &info));

    if (geteuid() != 0) return;
    // The child below runs as another user and has to search this folder; without that right the
    // refusal could come from the path and not from the change of owner.
    ASSERT_EQ(0, chmod(folder_.path().c_str(), 0755));
    // As root the owner and group change; as another user a change of owner is refused.
    info.permissions.userID = kestrin_test::kNobody;
    info.permissions.groupID = 99;
    ASSERT_STATUS(noErr, FSSetCatalogInfo(&file, kFSCatInfoPermissions, &info));
    ASSERT_EQ(0, stat((folder_ / "file").c_str(), &st));
    EXPECT_EQ(kestrin_test::kNobody, st.st_uid);
    EXPECT_EQ(99u, st.st_gid);
    // The change of user stays inside a child, so this process keeps root for the tests that
    // follow. The file belongs to 65534 by now, so the refusal is met by its own owner: owning a
    // file does not give the right to hand it to someone else.
    EXPECT_EQ("", kestrin_test::CheckInChild([&](kestrin_test::ChildChecks &checks) {
                  if (!checks.expect(kestrin_test::BecomeUser(kestrin_test::kNobody), "becoming 65534"))
                      return;
                  FSCatalogInfo change = info;
                  change.permissions.userID = 0;
                  checks.expectStatus(permErr, FSSetCatalogInfo(&file, kFSCatInfoPermissions, &change),
                                      "giving to root");
              }));
}

TEST_F(FileManagerTest, DeletionRemovesFilesLinksAndEmptyFoldersOnly) {
    FSRef file{}, dir{}, link{};
    ASSERT_STATUS(noErr, createFile(Name("file"), &file));
    ASSERT_EQ(0, mkdir((folder_ / "dir").c_str(), 0755));
    ASSERT_EQ(0, symlink("dir", (folder_ / "link").c_str()));
    const std::u16string dirName = Name("dir"), linkName = Name("link");
    // The literal lengths 3 and 4 are the unit counts of "dir" and "link" and must change with
    // those names.
    ASSERT_STATUS(noErr, FSMakeFSRefUnicode(&parent_, 3, Units(dirName), kTextEncodingUnknown, &dir));
    ASSERT_STATUS(noErr, FSMakeFSRefUnicode(&parent_, 4, Units(linkName), kTextEncodingUnknown, &link));
    // A failed open yields -1, on which close fails too, so the one assertion covers both steps.
    ASSERT_EQ(0, close(open((folder_ / "dir/inside").c_str(), O_WRONLY | O_CREAT, 0600)));

    // The folder still holds "inside". Deletion does not descend into it, and the same reference
    // works further down once the folder is empty.
    EXPECT_STATUS(fBsyErr, FSDeleteObject(&dir));
    // The link leads to "dir"; only the link may go, and the content behind it must survive.
    EXPECT_STATUS(noErr, FSDeleteObject(&link));
    EXPECT_FALSE(Exists(folder_ / "link"));
    EXPECT_TRUE(Exists(folder_ / "dir/inside"));
    ASSERT_EQ(0, unlink((folder_ / "dir/inside").c_str()));
    EXPECT_STATUS(noErr, FSDeleteObject(&dir));
    EXPECT_STATUS(noErr, FSDeleteObject(&file));
    // A reference outlives its item: it can still be passed, but finds nothing.
    EXPECT_STATUS(fnfErr, FSDeleteObject(&file));
    EXPECT_FALSE(Exists(folder_ / "dir"));
    EXPECT_FALSE(Exists(folder_ / "file"));
}

TEST_F(FileManagerTest, URLsFromReferencesAndBack) {
    FSRef file{};
    // The space has to be escaped in a URL, so the path comes back right only if the escape is
    // undone on the way.
    ASSERT_STATUS(noErr, createFile(Name("a b"), &file));
    CFOwner<CFURLRef> folderURL(CFURLCreateFromFSRef(kCFAllocatorDefault, &parent_));
    ASSERT_TRUE(folderURL);
    EXPECT_TRUE(CFURLHasDirectoryPath(folderURL.get()));
    CFOwner<CFURLRef> fileURL(CFURLCreateFromFSRef(kCFAllocatorDefault, &file));
    ASSERT_TRUE(fileURL);
    EXPECT_FALSE(CFURLHasDirectoryPath(fileURL.get()));
    UInt8 path[1024];
    // The `true` resolves the URL against its base, which makes the result an absolute path.
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(fileURL.get(), true, path, sizeof path));
    EXPECT_EQ(folder_ / "a b", reinterpret_cast<const char *>(path));

    FSRef back{};
    ASSERT_TRUE(CFURLGetFSRef(fileURL.get(), &back));
    EXPECT_EQ(folder_ / "a b", PathOf(back));

    // The URL object stays valid after the deletion, yet both conversions need an item on disk.
    // The null result leaves nothing to release, so it needs no CFOwner.
    ASSERT_STATUS(noErr, FSDeleteObject(&file));
    EXPECT_EQ(nullptr, CFURLCreateFromFSRef(kCFAllocatorDefault, &file));
    EXPECT_FALSE(CFURLGetFSRef(fileURL.get(), &back));
    const FSRef nothing{};
    EXPECT_EQ(nullptr, CFURLCreateFromFSRef(kCFAllocatorDefault, &nothing));
}

// FAT keeps no owner: items report owner and group 99, and a change of them is accepted and not made,
// with and without "quiet".
TEST(FileManagerOnFat, ItemsReportNinetyNineAndChangesOfOwnerAreAcceptedUnmade) {
    // The Linux FAT driver reports an error for an ownership change it cannot store unless mounted
    // with "quiet". The second round makes sure that the caller sees noErr in that case as well.
    for (const char *options : {"quiet", ""}) {
        SCOPED_TRACE(options);
        std::string whyNot;
        const auto mount = kestrin_test::TestMount::Fat(options, whyNot);
        if (!mount) GTEST_SKIP() << whyNot;
        FSRef folder = RefFor(mount->path());
        FSRef file{};
        const std::u16string name = Name("file");
        ASSERT_STATUS(noErr, FSCreateFileUnicode(&folder, name.size(), Units(name), kFSCatInfoNone, nullptr,
                                                 &file, nullptr));
        FSCatalogInfo info{};
        ASSERT_STATUS(noErr,
                      FSGetCatalogInfo(&file, kFSCatInfoPermissions, &info, nullptr, nullptr, nullptr));
        EXPECT_EQ(99u, info.permissions.userID);
        EXPECT_EQ(99u, info.permissions.groupID);
        // The 99 comes from the call under test; only the kernel's own group, taken before and
        // after, shows that nothing was changed.
        struct stat before {};
        ASSERT_EQ(0, stat((*mount / "file").c_str(), &before));
        info.permissions.groupID = 20;
        EXPECT_STATUS(noErr, FSSetCatalogInfo(&file, kFSCatInfoPermissions, &info));
        struct stat after {};
        ASSERT_EQ(0, stat((*mount / "file").c_str(), &after));
        EXPECT_EQ(before.st_gid, after.st_gid);
        // info still holds the requested 20, so a 99 after this call must come from a new read.
        ASSERT_STATUS(noErr,
                      FSGetCatalogInfo(&file, kFSCatInfoPermissions, &info, nullptr, nullptr, nullptr));
        EXPECT_EQ(99u, info.permissions.groupID);
    }
}

TEST(UpTime, EveryReadingIsLargerThanTheOneBefore) {
    uint64_t previous = 0;
    // Calls this close together can fall into one tick of a coarse clock, where equal readings
    // would show up.
    for (int i = 0; i < 100000; ++i) {
        const AbsoluteTime now = UpTime();
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. With hi 1 and lo 5 the value is 4294967301.
        const uint64_t value = (static_cast<uint64_t>(now.hi) << 32) | now.lo;
        // Strictly greater: an equal reading fails too, and so does a first reading of 0. The
        // assertion stops at the first failure instead of repeating it for the rest of the loop.
        ASSERT_GT(value, previous);
        previous = value;
    }
}

}  // namespace
