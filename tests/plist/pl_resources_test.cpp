// Framework bundles loaded from the frameworks folder, and property lists read through file
// references. The Folder Manager's roots point into a temporary folder for every test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "folder_manager_internal.h"
#include "plist/pl_utilities.h"
#include "plist_test_support.h"
#include "status_names.h"
#include "temporary_folder.h"

namespace {

using kestrin::CFOwner;
namespace fs = std::filesystem;

// Each test gets its own home folder inside a temporary one, and the Folder Manager is pointed at
// it before the test body runs. Bundles installed under frameworks() are then what
// PLLoadFrameworkBundle finds.
class PLResourcesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        // The home folder has to exist before it is used as a root: a missing one makes the folder
        // lookup fail, as a test below relies on.
        ASSERT_EQ(0, mkdir(home().c_str(), 0700));
        RedirectHome(home());
    }
    // Runs even after a fatal failure in the test body, and before the temporary folder member is
    // destroyed, so the roots do not outlast the folder they point into.
    void TearDown() override { (void)kestrin::coreservices::SetFolderRootsForTesting(nullptr); }

    static void RedirectHome(const std::string &home) {
        const kestrin::coreservices::FolderRoots roots{home.c_str(), "", nullptr};
        // A fatal failure returns from this helper only; the calling test is marked as failed but
        // carries on.
        ASSERT_TRUE(kestrin::coreservices::SetFolderRootsForTesting(&roots));
    }
    std::string home() const { return folder_ / "home"; }
    // The user domain's frameworks folder.
    std::string frameworks() const { return home() + "/.local/lib"; }

    // Lays out <frameworks>/<bundle> with the probe's executable, in the macOS layout or flat.
    void installProbe(const std::string &bundle, const std::string &executable, bool macOSLayout) {
        // Probe.framework in the macOS layout gives Probe.framework/Contents/MacOS/Probe, while
        // Flat.bundle holds libFlat.so directly.
        const std::string folder = frameworks() + "/" + bundle + (macOSLayout ? "/Contents/MacOS" : "");
        // Creates the frameworks folder along with the bundle when it is not there yet.
        fs::create_directories(folder);
        // Throws if the target already exists, so a bundle can be installed only once per test.
        fs::copy_file(KESTRIN_PROBE_FRAMEWORK, folder + "/" + executable);
    }

    kestrin_test::TemporaryFolder folder_;
};

TEST_F(PLResourcesTest, LoadsAFrameworkFromTheFrameworksFolder) {
    installProbe("Probe.framework", "Probe", true);
    installProbe("Flat.bundle", "libFlat.so", false);
    for (const char *name : {"Probe.framework", "Flat.bundle"}) {
        SCOPED_TRACE(name);
        // The sentinel is a pointer to const, hence the const_cast before it can serve as a bundle
        // reference.
        CFBundleRef bundle = static_cast<CFBundleRef>(const_cast<void *>(pltest::Sentinel()));
        ASSERT_STATUS(noErr, PLLoadFrameworkBundle(pltest::Str(name).get(), &bundle));
        CFOwner owned(bundle);
        EXPECT_TRUE(CFBundleIsExecutableLoaded(bundle));
        // Looking up a function and calling it goes further than the loaded flag: it shows that
        // the probe's code can really be run.
        auto answer = reinterpret_cast<int (*)()>(
            CFBundleGetFunctionPointerForName(bundle, pltest::Str("KestrinProbeFrameworkAnswer").get()));
        // Must be fatal, since the next line calls through the pointer.
        ASSERT_NE(nullptr, answer);
        EXPECT_EQ(42, answer());
    }
}

TEST_F(PLResourcesTest, AFrameworkThatIsNotThereGivesNull) {
    // With this bundle in place, the row that asks for "Probe" can fail only because the extension
    // is missing from the name.
    installProbe("Probe.framework", "Probe", true);
    fs::create_directories(frameworks() + "/Empty.framework");
    // The frameworks folder is home/.local/lib, so ../../Outside.framework leads exactly here. The
    // bundle is complete, which means its row fails because of the name and not because nothing is
    // there.
    fs::create_directories(home() + "/Outside.framework/Contents/MacOS");
    fs::copy_file(KESTRIN_PROBE_FRAMEWORK, home() + "/Outside.framework/Contents/MacOS/Outside");
    struct Case {
        const char *name;
        const char *why;
    } const cases[] = {
        {"Missing.framework", "no such bundle"},
        {"Probe", "the name is used as it is: no extension is added"},
        {"Empty.framework", "a bundle without an executable"},
        {"../../Outside.framework", "a name that reaches out of the folder"},
        {"..", "the folder's parent"},
        {"", "an empty name"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(std::string(test.name) + ": " + test.why);
        CFBundleRef bundle = static_cast<CFBundleRef>(const_cast<void *>(pltest::Sentinel()));
        // Every reason gives the same status, so a caller cannot tell a missing bundle from a
        // refused name.
        EXPECT_STATUS(coreFoundationUnknownErr, PLLoadFrameworkBundle(pltest::Str(test.name).get(), &bundle));
        EXPECT_EQ(nullptr, bundle);
    }
}

TEST_F(PLResourcesTest, TheFrameworksFolderIsMadeWhenMissingAndTheFolderManagersErrorPassesThrough) {
    CFBundleRef bundle = nullptr;
    // Nothing has been installed, so the frameworks folder does not exist before this call; the
    // error is about the bundle, and the folder is left behind.
    EXPECT_STATUS(coreFoundationUnknownErr,
                  PLLoadFrameworkBundle(pltest::Str("Probe.framework").get(), &bundle));
    EXPECT_TRUE(fs::is_directory(frameworks()));

    // Without a home folder the user domain has no frameworks folder, and none is made.
    RedirectHome(folder_ / "no-such-home");
    // The first call already left null here, so a sentinel is needed to see that the second one
    // stores null itself.
    bundle = static_cast<CFBundleRef>(const_cast<void *>(pltest::Sentinel()));
    EXPECT_STATUS(fnfErr, PLLoadFrameworkBundle(pltest::Str("Probe.framework").get(), &bundle));
    EXPECT_EQ(nullptr, bundle);
    EXPECT_FALSE(fs::exists(folder_ / "no-such-home"));
}

TEST_F(PLResourcesTest, ReadsThroughAFileReference) {
    const std::string good = folder_ / "good.plist", bad = folder_ / "bad.plist";
    // Both streams are temporaries, closed at the end of their statements, so the contents are on
    // disk before the references are made.
    std::ofstream(good) << "<plist><array><integer>1</integer></array></plist>";
    std::ofstream(bad) << "<plist><array>";
    FSRef goodRef{}, badRef{}, goneRef{};
    ASSERT_EQ(noErr, FSPathMakeRef(reinterpret_cast<const UInt8 *>(good.c_str()), &goodRef, nullptr));
    ASSERT_EQ(noErr, FSPathMakeRef(reinterpret_cast<const UInt8 *>(bad.c_str()), &badRef, nullptr));
    const std::string gone = folder_ / "gone.plist";
    // A reference can be made only to something that exists, so the file is created first and
    // deleted once its reference has been taken.
    std::ofstream(gone) << "";
    ASSERT_EQ(noErr, FSPathMakeRef(reinterpret_cast<const UInt8 *>(gone.c_str()), &goneRef, nullptr));
    ASSERT_EQ(0, unlink(gone.c_str()));

    CFPropertyListRef plist = nullptr;
    ASSERT_STATUS(noErr, PLReadPropertyListFromFSRef(&goodRef, kCFPropertyListMutableContainers, &plist));
    // Takes charge of the first result before the variable is reused below.
    CFOwner owned(plist);
    EXPECT_TRUE(CFEqual(pltest::Parse("<array><integer>1</integer></array>").get(), plist));

    plist = pltest::Sentinel();
    EXPECT_STATUS(coreFoundationUnknownErr,
                  PLReadPropertyListFromFSRef(&badRef, kCFPropertyListImmutable, &plist));
    EXPECT_EQ(nullptr, plist);
    // Nothing is there any more: no URL can be made, and out is untouched.
    plist = pltest::Sentinel();
    // The status is the same as for the malformed file. Only the out-parameter separates the two:
    // null once parsing was tried, unchanged when there was nothing to read.
    EXPECT_STATUS(coreFoundationUnknownErr,
                  PLReadPropertyListFromFSRef(&goneRef, kCFPropertyListImmutable, &plist));
    EXPECT_EQ(pltest::Sentinel(), plist);
}

}  // namespace
