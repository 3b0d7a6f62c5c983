// Bundles: accepted layouts, the executables they carry, and loading the main one.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "url_test_support.h"

namespace {

using urltest::FileSystemPath;
using urltest::MakeString;
using urltest::Owned;
using urltest::TemporaryFolder;
using urltest::UrlFromPath;

// Reads the file in binary mode so its bytes arrive unchanged. A file that is empty or can't be
// opened gives an empty string here, which SetUp turns into a failure that names the path.
std::string FixtureLibrary() {
    std::ifstream in(KESTRIN_BUNDLE_FIXTURE, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// GoogleTest builds a new fixture object for each test, so tests don't see one another's bundles.
// The rows of a table inside one test do share the folder, so their bundle names must differ.
class BundleTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running. Without the check on library_, an
    // empty fixture would show up later as puzzling load failures.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        library_ = FixtureLibrary();
        ASSERT_FALSE(library_.empty()) << KESTRIN_BUNDLE_FIXTURE;
    }
    // Creates each file below the folder, making the folders on the way; "*" stands for the library.
    void make(const std::vector<std::string> &files, const std::string &contents = "*") {
        // An ASSERT inside this helper returns from the helper only: the remaining files are not
        // written, the test is marked as failed, and the calling test body carries on.
        for (const std::string &file : files) {
            std::string path = folder_ / file;
            // Cuts the path at its last slash, so "Mac.bundle/Contents/MacOS/Mac" creates the
            // folders down to MacOS. For a plain "file.bundle" what is left is the temporary
            // folder itself.
            ASSERT_TRUE(urltest::MakeFolders(path.substr(0, path.rfind('/'))));
            ASSERT_TRUE(urltest::WriteFile(path, contents == "*" ? library_ : contents, 0755));
        }
    }
    // The result owns the reference that CFBundleCreate returns and may hold null, so callers
    // check it before use. The URL is released on return.
    Owned<CFBundleRef> bundle(const std::string &name) {
        Owned<CFURLRef> url = UrlFromPath(folder_ / name, true);
        return Owned<CFBundleRef>(CFBundleCreate(kCFAllocatorDefault, url.get()));
    }
    // Used as a temporary inside a call: the string lives until the end of the full expression, so
    // the pointer from get() must not be stored for later.
    Owned<CFStringRef> name(const char *s) { return MakeString(s); }

    TemporaryFolder folder_;
    std::string library_;
};

using AnswerFunction = int (*)();

// The copies of the library all answer 42, so a successful call shows only that one of them was
// loaded. The comparison of the executable's path is what proves that the right file was chosen.
TEST_F(BundleTest, AcceptedLayoutsFindAndLoadTheMainExecutable) {
    struct Case {
        const char *bundle;
        std::vector<std::string> files;
        const char *executable;
    };
    // Two rows settle which name wins. Order.bundle holds both libOrder.so and Order, and the
    // plain name is expected although the library form is written first. Two.dots.plugin loses
    // only its last extension, so the name sought is Two.dots.
    const Case cases[] = {
        {"Mac.bundle", {"Mac.bundle/Contents/MacOS/Mac"}, "Mac.bundle/Contents/MacOS/Mac"},
        {"Lib.framework", {"Lib.framework/libLib.so"}, "Lib.framework/libLib.so"},
        {"So.framework", {"So.framework/So.so"}, "So.framework/So.so"},
        {"Bare", {"Bare/Bare"}, "Bare/Bare"},
        {"Two.dots.plugin", {"Two.dots.plugin/Two.dots"}, "Two.dots.plugin/Two.dots"},
        {"Order.bundle", {"Order.bundle/libOrder.so", "Order.bundle/Order"}, "Order.bundle/Order"},
        // Where Contents/MacOS exists, only it is searched.
        {"Both.bundle",
         {"Both.bundle/Both", "Both.bundle/Contents/MacOS/libBoth.so"},
         "Both.bundle/Contents/MacOS/libBoth.so"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bundle);
        make(c.files);
        Owned<CFBundleRef> b = bundle(c.bundle);
        ASSERT_NE(b.get(), nullptr);
        EXPECT_EQ(CFGetTypeID(b.get()), CFBundleGetTypeID());
        Owned<CFURLRef> executable(CFBundleCopyExecutableURL(b.get()));
        EXPECT_EQ(FileSystemPath(executable.get()).value_or("<none>"), folder_ / c.executable);

        // Creating the bundle and finding its executable must not load it; loading starts with the
        // explicit call below.
        EXPECT_FALSE(CFBundleIsExecutableLoaded(b.get()));
        ASSERT_TRUE(CFBundleLoadExecutable(b.get()));
        EXPECT_TRUE(CFBundleLoadExecutable(b.get()));  // already loaded
        EXPECT_TRUE(CFBundleIsExecutableLoaded(b.get()));
        // The cast is unchecked, so AnswerFunction has to match the fixture's signature: no
        // arguments, int result.
        auto answer = reinterpret_cast<AnswerFunction>(
            CFBundleGetFunctionPointerForName(b.get(), name("kestrin_bundle_fixture_answer").get()));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
        EXPECT_EQ(CFBundleGetFunctionPointerForName(b.get(), name("no_such_function").get()), nullptr);
        // The name has 29 characters, and the NUL and the "x" make 31. A lookup that stopped at
        // the NUL would find the real function, so null shows that the whole string counts.
        Owned<CFStringRef> cutShort = MakeString(std::string("kestrin_bundle_fixture_answer\0x", 31));
        EXPECT_EQ(CFBundleGetFunctionPointerForName(b.get(), cutShort.get()), nullptr);

        // The answer pointer is not called after this, because unloading can unmap the code it
        // points to.
        CFBundleUnloadExecutable(b.get());
        EXPECT_FALSE(CFBundleIsExecutableLoaded(b.get()));
        // Looking up a function loads the executable again.
        EXPECT_NE(CFBundleGetFunctionPointerForName(b.get(), name("kestrin_bundle_fixture_answer").get()),
                  nullptr);
        EXPECT_TRUE(CFBundleIsExecutableLoaded(b.get()));
    }  // each bundle is released while loaded: its finaliser closes the handle
}

// The name is pasted in without XML escaping, so it must not contain characters such as "&" or
// "<".
std::string InfoPlist(const std::string &executable) {
    return plist_test::Doc("<dict>\n\t<key>CFBundleExecutable</key>\n\t<string>" + executable +
                           "</string>\n</dict>\n");
}

TEST_F(BundleTest, InfoPlistNamesTheMainExecutable) {
    struct Case {
        const char *bundle;
        const char *infoPlist;
        std::string contents;
        const char *executable;
    };
    // In the first two rows the file is not named after the folder, so finding it proves that the
    // list was read; "Other" also shows that a listed name may match its library form,
    // libOther.so. The remaining rows create only the file named after the folder.
    const Case cases[] = {
        {"Named.bundle", "Named.bundle/Contents/Info.plist", InfoPlist("Real"),
         "Named.bundle/Contents/MacOS/Real"},
        {"Flat.plugin", "Flat.plugin/Info.plist", InfoPlist("Other"), "Flat.plugin/libOther.so"},
        // Names that leave the folder, and unreadable lists, fall back to the folder's name.
        {"Escape.bundle", "Escape.bundle/Contents/Info.plist",
         InfoPlist("../Named.bundle/Contents/MacOS/Real"), "Escape.bundle/Contents/MacOS/Escape"},
        {"Broken.bundle", "Broken.bundle/Contents/Info.plist", "<plist><dict><key>",
         "Broken.bundle/Contents/MacOS/Broken"},
        {"Wrong.bundle", "Wrong.bundle/Contents/Info.plist", "<plist version=\"1.0\"><array/></plist>",
         "Wrong.bundle/Contents/MacOS/Wrong"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bundle);
        // Two calls, because make gives one content to all files of a call: first the library,
        // then the text of the list.
        make({c.executable});
        make({c.infoPlist}, c.contents);
        Owned<CFBundleRef> b = bundle(c.bundle);
        ASSERT_NE(b.get(), nullptr);
        Owned<CFURLRef> executable(CFBundleCopyExecutableURL(b.get()));
        EXPECT_EQ(FileSystemPath(executable.get()).value_or("<none>"), folder_ / c.executable);
    }
}

// A bundle without a usable executable can still be created. The failure appears only when the
// executable is asked for, as null or false.
TEST_F(BundleTest, NoLoadableExecutable) {
    make({"Empty.bundle/Contents/MacOS/Other", "Empty.bundle/Empty"});  // Contents/MacOS lacks "Empty"
    make({"Text.bundle/Text"}, "not a shared library\n");
    ASSERT_TRUE(urltest::MakeFolders(folder_ / "Dir.bundle/Dir"));  // a folder, not a file
    for (const char *bundleName : {"Empty.bundle", "Dir.bundle"}) {
        SCOPED_TRACE(bundleName);
        Owned<CFBundleRef> b = bundle(bundleName);
        ASSERT_NE(b.get(), nullptr);
        EXPECT_EQ(CFBundleCopyExecutableURL(b.get()), nullptr);
        EXPECT_FALSE(CFBundleLoadExecutable(b.get()));
        EXPECT_EQ(CFBundleGetFunctionPointerForName(b.get(), name("kestrin_bundle_fixture_answer").get()),
                  nullptr);
        EXPECT_FALSE(CFBundleIsExecutableLoaded(b.get()));
    }
    // Here the file exists under the right name, so its URL is found; only loading it reveals that
    // it is not a library.
    Owned<CFBundleRef> text = bundle("Text.bundle");
    ASSERT_NE(text.get(), nullptr);
    Owned<CFURLRef> executable(CFBundleCopyExecutableURL(text.get()));
    EXPECT_NE(executable.get(), nullptr);
    EXPECT_FALSE(CFBundleLoadExecutable(text.get()));
    EXPECT_FALSE(CFBundleIsExecutableLoaded(text.get()));
}

TEST_F(BundleTest, AuxiliaryExecutablesByName) {
    // Ends in a slash so that a file name can be appended directly, and is used below both
    // "prefix" and "App.app".
    const std::string installed = std::string(KESTRIN_BUNDLE_LIBEXECDIR) + "/kestrin/";
    make({"App.app/Contents/MacOS/App", "App.app/Contents/MacOS/helper tool", "App.app/stray",
          "Flat.bundle/tool", "prefix/" + installed + "kestrin-tool", "prefix/bin/kestrinctl", "prefix/stray",
          "App.app/" + installed + "kestrin-tool"});
    // Must outlive the table below, whose row keeps only the pointer from c_str().
    const std::string installedTool = "prefix/" + installed + "kestrin-tool";
    ASSERT_TRUE(urltest::MakeFolders(folder_ / "Flat.bundle/dir"));
    // The name is a std::string rather than a C string so that a row can carry an embedded NUL, as
    // the five characters of "App\0x" do.
    struct Case {
        const char *bundle;
        std::string name;
        const char *found;  // nullptr: none
    };
    const Case cases[] = {
        {"App.app", "helper tool", "App.app/Contents/MacOS/helper tool"},
        {"App.app", "App", "App.app/Contents/MacOS/App"},
        {"App.app", "stray", nullptr},  // outside Contents/MacOS
        {"App.app", "missing", nullptr},
        {"App.app", "../../App.app/stray", nullptr},
        {"App.app", "..", nullptr},
        {"App.app", "", nullptr},
        {"App.app", std::string("App\0x", 5), nullptr},  // not cut short at the NUL
        {"Flat.bundle", "tool", "Flat.bundle/tool"},
        {"Flat.bundle", "dir", nullptr},
        {"Flat.bundle", "libtool.so", nullptr},  // library forms are for the main executable only
        // An installation prefix: its programs' auxiliary executables, and nothing beside them.
        {"prefix", "kestrin-tool", installedTool.c_str()},
        {"prefix", "stray", nullptr},
        {"App.app", "kestrin-tool", nullptr},  // the macOS layout keeps to Contents/MacOS
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.bundle) + ": " + c.name);
        Owned<CFBundleRef> b = bundle(c.bundle);
        ASSERT_NE(b.get(), nullptr);
        Owned<CFURLRef> url(CFBundleCopyAuxiliaryExecutableURL(b.get(), MakeString(c.name).get()));
        if (c.found == nullptr) {
            EXPECT_EQ(url.get(), nullptr);
        } else {
            EXPECT_EQ(FileSystemPath(url.get()).value_or("<none>"), folder_ / c.found);
        }
    }
}

TEST_F(BundleTest, CreateNeedsAnExistingFolder) {
    make({"file.bundle"});
    Owned<CFURLRef> missing = UrlFromPath(folder_ / "missing.bundle", true);
    Owned<CFURLRef> file = UrlFromPath(folder_ / "file.bundle");
    Owned<CFURLRef> web = urltest::UrlFromString("http://example.com/x.bundle/");
    // The cast gives the null entry the same type as the others; a braced list with a bare nullptr
    // would not deduce one element type.
    for (CFURLRef url : {missing.get(), file.get(), web.get(), static_cast<CFURLRef>(nullptr)}) {
        SCOPED_TRACE(urltest::UrlString(url));
        EXPECT_EQ(CFBundleCreate(kCFAllocatorDefault, url), nullptr);
    }
}

TEST_F(BundleTest, RelativeBundleURLResolvesAgainstItsBase) {
    make({"Rel.bundle/Contents/MacOS/Rel"});
    // The base must be marked as a folder: relative resolution replaces whatever follows the
    // base's last slash, so without a trailing slash "Rel.bundle" would land beside the folder
    // instead of inside it.
    Owned<CFURLRef> base = UrlFromPath(folder_.path(), true);
    Owned<CFURLRef> relative = UrlFromPath("Rel.bundle", false, base.get());  // not marked as a folder
    Owned<CFBundleRef> b(CFBundleCreate(kCFAllocatorDefault, relative.get()));
    ASSERT_NE(b.get(), nullptr);
    Owned<CFURLRef> copied(CFBundleCopyBundleURL(b.get()));
    // The bundle hands back a URL equal to the relative one it was given, whereas the executable's
    // URL below is expected to have no base.
    EXPECT_TRUE(CFEqual(copied.get(), relative.get()));
    Owned<CFURLRef> executable(CFBundleCopyExecutableURL(b.get()));
    EXPECT_EQ(FileSystemPath(executable.get()).value_or("<none>"), folder_ / "Rel.bundle/Contents/MacOS/Rel");
    EXPECT_EQ(CFURLGetBaseURL(executable.get()), nullptr);
    EXPECT_TRUE(CFBundleLoadExecutable(b.get()));
}

}  // namespace
