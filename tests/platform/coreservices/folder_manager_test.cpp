// FSFindFolder: the place of every domain and folder type (roots redirected into a temporary folder),
// creation, absent domains, and the home folder taken from the password database, not the
// environment.
#include <gtest/gtest.h>

#include <CoreServices/CoreServices.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "child_checks.h"
#include "coreservices_test_support.h"
#include "folder_manager_internal.h"
#include "status_names.h"
#include "temporary_folder.h"

namespace {

using cstest::PathOf;
using kestrin::coreservices::FolderRoots;
using kestrin::coreservices::SetFolderRootsForTesting;

// A home folder and a file-system root inside a temporary folder, in force while the fixture lives.
class FolderManagerTest : public ::testing::Test {
  protected:
    // The order of the list matters, because mkdir makes one level at a time: "/usr" has to exist
    // before "/usr/local". The tests start without a network domain.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        home_ = folder_ / "home";
        root_ = folder_ / "root";
        for (const std::string &made : {home_, root_, root_ + "/usr", root_ + "/usr/local"}) {
            ASSERT_EQ(0, mkdir(made.c_str(), 0755)) << made;
        }
        useRoots(nullptr);
    }
    // The roots apply to the whole process, so they are taken back here; the test of the real home
    // folder further down depends on that.
    void TearDown() override { (void)SetFolderRootsForTesting(nullptr); }

    // Puts home_ and root_ in force together with the given network root; null means that there is
    // no network domain. A test may call it again to bring that domain in midway.
    void useRoots(const char *network) {
        const FolderRoots roots{home_.c_str(), root_.c_str(), network};
        ASSERT_TRUE(SetFolderRootsForTesting(&roots));
    }

    kestrin_test::TemporaryFolder folder_{"kestrin-folders"};
    std::string home_;
    std::string root_;
};

// One expected location: `below` is appended to the folder that `anchor` selects. A `below` ending
// in "/" is unfinished and gets the build's support folder name added.
struct Place {
    FSVolumeRefNum domain;
    OSType type;
    const char *anchor;  // "home" or "root"
    const char *below;
};

TEST_F(FolderManagerTest, EveryDomainAndTypeIsFoundWhereTheTableSaysAndMadeOnRequest) {
    // The support folder's name depends on the build, so it is cut from the tool's installed path:
    // "lib/kestrin/kestrin-tool" would give "lib".
    const std::string libexec =
        std::string(KESTRIN_INSTALLED_TOOL_BELOW_PREFIX)
            .substr(0, std::string(KESTRIN_INSTALLED_TOOL_BELOW_PREFIX).find("/kestrin/"));
    const Place places[] = {
        {kUserDomain, kApplicationSupportFolderType, "home", "/.local/share"},
        {kUserDomain, kTemporaryFolderType, "home", "/.cache/tmp"},
        {kUserDomain, kFrameworksFolderType, "home", "/.local/lib"},
        {kUserDomain, kPreferencesFolderType, "home", "/.config"},
        {kLocalDomain, kApplicationSupportFolderType, "root", "/usr/local/"},  // + libexec
        {kLocalDomain, kTemporaryFolderType, "root", "/tmp"},
        {kLocalDomain, kFrameworksFolderType, "root", "/usr/local/lib"},
        {kLocalDomain, kPreferencesFolderType, "root", "/usr/local/etc"},
        {kSystemDomain, kApplicationSupportFolderType, "root", "/usr/"},  // + libexec
        {kSystemDomain, kTemporaryFolderType, "root", "/tmp"},
        {kSystemDomain, kFrameworksFolderType, "root", "/usr/lib"},
        {kSystemDomain, kPreferencesFolderType, "root", "/etc"},
    };
    std::set<std::string> made;  // the local and system domains share one temporary folder
    for (const Place &place : places) {
        std::string expected = (std::string(place.anchor) == "home" ? home_ : root_) + place.below;
        if (expected.back() == '/') expected += libexec;
        SCOPED_TRACE(expected);
        FSRef ref{};
        struct stat info {};
        // insert reports true only for a path not seen before. "/tmp" comes up for the local
        // domain first and again for the system domain, when it already exists and the check for
        // absence would fail.
        if (made.insert(expected).second) {
            EXPECT_STATUS(fnfErr, FSFindFolder(place.domain, place.type, kDontCreateFolder, &ref));
            EXPECT_NE(0, stat(expected.c_str(), &info)) << "made without kCreateFolder";
        }

        ASSERT_STATUS(noErr, FSFindFolder(place.domain, place.type, kCreateFolder, &ref));
        EXPECT_EQ(expected, PathOf(ref));
        ASSERT_EQ(0, stat(expected.c_str(), &info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // None of the group and other bits may be set: 0700 passes, while 0755 leaves 055 and
        // fails.
        if (place.domain == kUserDomain) {
            EXPECT_EQ(0u, info.st_mode & 077) << "user folders are private";
        }

        // A fresh reference, so the second answer cannot be left over from the first. Once made,
        // the folder must be found without kCreateFolder.
        FSRef again{};
        ASSERT_STATUS(noErr, FSFindFolder(place.domain, place.type, kDontCreateFolder, &again));
        EXPECT_EQ(expected, PathOf(again));
    }
}

TEST_F(FolderManagerTest, SystemDomainFindsTheToolWhereInstallPutsItWithPrefixUsr) {
    FSRef folder{};
    ASSERT_STATUS(noErr, FSFindFolder(kSystemDomain, kApplicationSupportFolderType, kCreateFolder, &folder));
    // The two string literals join into one path. Comparing down to the tool ties the folder's
    // location to the install path of the build, so moving one without the other fails here.
    EXPECT_EQ(root_ + "/usr/" KESTRIN_INSTALLED_TOOL_BELOW_PREFIX, PathOf(folder) + "/kestrin/kestrin-tool");
    ASSERT_STATUS(noErr, FSFindFolder(kLocalDomain, kApplicationSupportFolderType, kCreateFolder, &folder));
    EXPECT_EQ(root_ + "/usr/local/" KESTRIN_INSTALLED_TOOL_BELOW_PREFIX,
              PathOf(folder) + "/kestrin/kestrin-tool");
}

TEST_F(FolderManagerTest, SelectorsAliasesAndAbsentDomains) {
    FSRef user{}, appropriate{}, system{}, systemDisk{};
    ASSERT_STATUS(noErr, FSFindFolder(kUserDomain, kPreferencesFolderType, kCreateFolder, &user));
    // The two disk selectors stand for domains: kOnAppropriateDisk must lead to the user's folder
    // and kOnSystemDisk to the system's.
    ASSERT_STATUS(noErr,
                  FSFindFolder(kOnAppropriateDisk, kPreferencesFolderType, kCreateFolder, &appropriate));
    EXPECT_EQ(PathOf(user), PathOf(appropriate));
    ASSERT_STATUS(noErr, FSFindFolder(kSystemDomain, kFrameworksFolderType, kCreateFolder, &system));
    ASSERT_STATUS(noErr, FSFindFolder(kOnSystemDisk, kFrameworksFolderType, kCreateFolder, &systemDisk));
    EXPECT_EQ(PathOf(system), PathOf(systemDisk));

    FSRef ref{};
    // An absent or unknown domain gives nsvErr, a known domain without such a folder type fnfErr,
    // and a null result pointer paramErr. kCreateFolder does not soften any of these.
    EXPECT_STATUS(nsvErr, FSFindFolder(kNetworkDomain, kApplicationSupportFolderType, kCreateFolder, &ref));
    EXPECT_STATUS(nsvErr, FSFindFolder(0, kPreferencesFolderType, kCreateFolder, &ref));
    EXPECT_STATUS(nsvErr, FSFindFolder(-32762, kPreferencesFolderType, kCreateFolder, &ref));
    EXPECT_STATUS(fnfErr, FSFindFolder(kUserDomain, 0x6A756E6B /* 'junk' */, kCreateFolder, &ref));
    EXPECT_STATUS(paramErr, FSFindFolder(kUserDomain, kPreferencesFolderType, kCreateFolder, nullptr));

    const std::string network = folder_ / "network";
    ASSERT_EQ(0, mkdir(network.c_str(), 0755));
    // The network domain exists from here on, so what failed with nsvErr above can now succeed.
    useRoots(network.c_str());
    ASSERT_STATUS(noErr, FSFindFolder(kNetworkDomain, kFrameworksFolderType, kCreateFolder, &ref));
    EXPECT_EQ(network + "/lib", PathOf(ref));
    // The domain is present but has no place for temporary items, so the error is now about the
    // folder and no longer about the domain.
    EXPECT_STATUS(fnfErr, FSFindFolder(kNetworkDomain, kTemporaryFolderType, kCreateFolder, &ref));
}

TEST_F(FolderManagerTest, MissingAnchorAndFileInTheWay) {
    FSRef ref{};
    // rmdir works because nothing has been made in the home folder yet. kCreateFolder makes
    // folders below the home folder, not the home folder itself.
    ASSERT_EQ(0, rmdir(home_.c_str()));
    EXPECT_STATUS(fnfErr, FSFindFolder(kUserDomain, kPreferencesFolderType, kCreateFolder, &ref));
    struct stat info {};
    EXPECT_NE(0, stat(home_.c_str(), &info)) << "the home folder is never made";

    ASSERT_EQ(0, mkdir(home_.c_str(), 0700));
    const std::string local = home_ + "/.local";
    ASSERT_EQ(0, close(open(local.c_str(), O_WRONLY | O_CREAT, 0600)));
    // Here the file blocks a folder on the way, ".local" in "/.local/share". In the ".config" case
    // below, the file stands at the final place itself, which is reported with a different error.
    EXPECT_STATUS(dirNFErr, FSFindFolder(kUserDomain, kApplicationSupportFolderType, kCreateFolder, &ref));
    const std::string config = home_ + "/.config";
    ASSERT_EQ(0, close(open(config.c_str(), O_WRONLY | O_CREAT, 0600)));
    EXPECT_STATUS(errFSNotAFolder, FSFindFolder(kUserDomain, kPreferencesFolderType, kCreateFolder, &ref));

    // Neither a relative home nor an empty root is an absolute path, and such roots must be turned
    // down.
    const FolderRoots relative{"home", "", nullptr};
    EXPECT_FALSE(SetFolderRootsForTesting(&relative));
}

// Without test roots: the home folder comes from the password database for the real user, whatever
// HOME says, and nothing is made in HOME.
TEST(FolderManagerHome, ComesFromThePasswordDatabaseNotTheEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    kestrin_test::TemporaryFolder decoy("kestrin-decoy-home");
    ASSERT_TRUE(decoy.ok());
    // The decoy belongs to the user the child becomes, so a look-up that wrongly trusted HOME
    // could really create its folder there and be noticed.
    ASSERT_EQ(0, chown(decoy.path().c_str(), kestrin_test::kNobody, kestrin_test::kNobody));
    // The environment and the user are changed in a child only, so other tests keep theirs.
    EXPECT_EQ("", kestrin_test::CheckInChild([&](kestrin_test::ChildChecks &checks) {
                  const passwd *entry = getpwuid(kestrin_test::kNobody);
                  if (!checks.expect(entry != nullptr && entry->pw_dir != nullptr, "an entry for 65534"))
                      return;
                  const std::string expected = std::string(entry->pw_dir) + "/.config";
                  if (!checks.expect(setenv("HOME", decoy.path().c_str(), 1) == 0, "setting HOME")) return;
                  (void)setenv("XDG_CONFIG_HOME", decoy.path().c_str(), 1);
                  // Has to come before the search, which goes by the user of the process.
                  if (!checks.expect(kestrin_test::BecomeUser(kestrin_test::kNobody), "becoming 65534"))
                      return;
                  FSRef ref{};
                  const OSErr err = FSFindFolder(kUserDomain, kPreferencesFolderType, kCreateFolder, &ref);
                  struct stat info {};
                  // The database's home for this user may be missing or closed to writing,
                  // depending on the system. The search may then fail, but only for that reason; a
                  // success must name exactly the expected folder.
                  if (err == noErr) {
                      checks.expect(PathOf(ref) == expected, "the database's home: " + PathOf(ref));
                  } else {
                      checks.expect(stat(entry->pw_dir, &info) != 0 || access(entry->pw_dir, W_OK) != 0,
                                    "a failure only where the database's home cannot hold the folder");
                  }
                  // Checked after success and failure alike, as a failed search must not fall back
                  // to HOME either.
                  checks.expect(stat((decoy.path() + "/.config").c_str(), &info) != 0,
                                "nothing made in HOME");
              }));
}

}  // namespace
