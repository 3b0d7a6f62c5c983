// URLs: file URLs from paths and back, base resolution, the buffer rule, escapes, path components.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cstring>

#include "url_test_support.h"

namespace {

using urltest::FileSystemPath;
using urltest::MakeString;
using urltest::Owned;
using urltest::UrlFromPath;
using urltest::UrlFromString;
using urltest::UrlString;
using urltest::Utf8;

// Pins down how CFURL turns paths into URL strings and back, how relative URLs combine with a
// base, and which input is refused. Most tests walk a table: each row builds a URL, then compares
// its string, base, scheme or path with the expected text. Refusals appear as a null URL or as an
// empty optional, which the tests replace with "<refused>" so that a failure prints readable text.
// URLs are held by owners that release them, and a relative URL keeps its own reference to its
// base.
struct PathCase {
    const char *path;
    bool isDirectory;
    const char *string;  // CFURLGetString
    bool hasDirectoryPath;
    const char *fileSystemPath;  // CFURLCopyFileSystemPath
};

TEST(URLFromPath, StringDirectoryFlagAndPathBack) {
    // The flag, not the slashes in the path, decides whether the URL ends in a slash: "/tmp/dir//"
    // without the flag loses both, and "/tmp/dir/" with it keeps exactly one. The root is the
    // exception and counts as a folder either way. Non-ASCII characters are escaped byte by byte
    // in UTF-8, so \xC3\xA9 becomes %C3%A9.
    const PathCase cases[] = {
        {"/tmp/a.txt", false, "file:///tmp/a.txt", false, "/tmp/a.txt"},
        {"/tmp/dir", true, "file:///tmp/dir/", true, "/tmp/dir"},
        {"/tmp/dir/", true, "file:///tmp/dir/", true, "/tmp/dir"},
        {"/tmp/dir//", false, "file:///tmp/dir", false, "/tmp/dir"},
        {"/", false, "file:///", true, "/"},
        {"/", true, "file:///", true, "/"},
        {"/a b/100%/\xC3\xA9t\xC3\xA9", false, "file:///a%20b/100%25/%C3%A9t%C3%A9", false,
         "/a b/100%/\xC3\xA9t\xC3\xA9"},
        {"/q?x#y[z]", false, "file:///q%3Fx%23y%5Bz%5D", false, "/q?x#y[z]"},
        {"/a:b/c@d;e=f", false, "file:///a:b/c@d;e=f", false, "/a:b/c@d;e=f"},
        {"rel/file", false, "rel/file", false, "rel/file"},
        {"a:b", false, "a%3Ab", false, "a:b"},  // would otherwise read as scheme "a"
        {"./x/../y", true, "./x/../y/", true, "./x/../y"},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.path);
        Owned<CFStringRef> path = MakeString(c.path);
        Owned<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(),
                                                          kCFURLPOSIXPathStyle, c.isDirectory));
        ASSERT_NE(url.get(), nullptr);
        EXPECT_EQ(UrlString(url.get()), c.string);
        EXPECT_EQ(CFURLHasDirectoryPath(url.get()), c.hasDirectoryPath);
        // This call drops the trailing slash of a folder, unlike the file-system representation
        // checked at the end of the loop.
        Owned<CFStringRef> back(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle));
        EXPECT_EQ(Utf8(back.get()), c.fileSystemPath);
        EXPECT_EQ(CFURLGetBaseURL(url.get()), nullptr);

        // The string parses back into an equal URL; the representation keeps a trailing slash.
        Owned<CFURLRef> reparsed = UrlFromString(c.string);
        ASSERT_NE(reparsed.get(), nullptr);
        EXPECT_TRUE(CFEqual(reparsed.get(), url.get()));
        // Equal objects must have equal hashes, or dictionaries and sets keyed by URLs would miss
        // entries.
        EXPECT_EQ(CFHash(reparsed.get()), CFHash(url.get()));
        // For "/tmp/dir" as a folder this gives "/tmp/dir/". The test of path[1] leaves out the
        // root, whose path "/" already is the slash and would otherwise become "//".
        std::string expected =
            std::string(c.fileSystemPath) + (c.hasDirectoryPath && c.path[1] != '\0' ? "/" : "");
        EXPECT_EQ(FileSystemPath(url.get()).value_or("<refused>"), expected);
    }
}

TEST(URLFromPath, RefusesWhatCannotBeAPath) {
    Owned<CFStringRef> empty = MakeString("");
    // The result is expected to be null, which leaves nothing to release, so it is compared
    // without an owner.
    EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, empty.get(), kCFURLPOSIXPathStyle, false),
              nullptr);
    Owned<CFStringRef> path = MakeString("/tmp/x");
    EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), kCFURLHFSPathStyle, false),
              nullptr);
    EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), kCFURLWindowsPathStyle, false),
              nullptr);
    // 0xD800 is the first half of a surrogate pair. A CFString can hold it alone, but it has no
    // UTF-8 form and so no bytes for a path. The ASSERT below makes sure that the string itself
    // was created and the refusal comes from the URL call.
    const UniChar loneSurrogate[] = {'/', 0xD800};
    Owned<CFStringRef> broken(CFStringCreateWithCharacters(kCFAllocatorDefault, loneSurrogate, 2));
    ASSERT_NE(broken.get(), nullptr);
    EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, broken.get(), kCFURLPOSIXPathStyle, false),
              nullptr);

    // The byte 0xFF does not occur in UTF-8 at all.
    const UInt8 invalidUTF8[] = {'/', 't', 0xFF, 'x'};
    EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, invalidUTF8, 4, false), nullptr);
    // C0 AF is an overlong encoding of "/", which strict UTF-8 forbids; accepting it would let a
    // second spelling of the separator into paths.
    const UInt8 overlong[] = {'/', 0xC0, 0xAF};
    EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, overlong, 3, false), nullptr);
    // The length alone makes this path empty; the bytes behind the pointer are not to be looked
    // at.
    EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, invalidUTF8, 0, false), nullptr);
    // A counted NUL ends the path, as for a C string.
    const UInt8 counted[] = "/tmp/x";
    // sizeof counts 7 bytes, the six characters and the terminating NUL, and the NUL must not turn
    // into %00 in the string.
    Owned<CFURLRef> url(
        CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, counted, sizeof counted, false));
    EXPECT_EQ(UrlString(url.get()), "file:///tmp/x");
}

// Expected results for one path joined to the base /base/dir. An absolute path ignores the base,
// so its own string is already the full file URL and keepsBase is false.
struct RelativeCase {
    const char *path;
    bool isDirectory;
    const char *string;  // the URL's own string
    bool keepsBase;
    const char *resolved;  // representation resolved against the base
    const char *absolute;  // CFURLCopyAbsoluteURL
};

// The web rule would drop the last segment of a base without a trailing slash and give /base/a/b
// for "a/b". Paths are instead joined below the whole base, which gives /base/dir/a/b.
TEST(URLRelativeToBase, ResolvesByJoiningToTheBaseFolder) {
    // The base is not marked as a folder: a file base still names the folder its relatives live in.
    Owned<CFURLRef> base = UrlFromPath("/base/dir", false);
    ASSERT_NE(base.get(), nullptr);
    const RelativeCase cases[] = {
        {"a/b", false, "a/b", true, "/base/dir/a/b", "file:///base/dir/a/b"},
        {"sub", true, "sub/", true, "/base/dir/sub/", "file:///base/dir/sub/"},
        {"../up", false, "../up", true, "/base/dir/../up", "file:///base/dir/../up"},  // dot segments stay
        {"sp ace", false, "sp%20ace", true, "/base/dir/sp ace", "file:///base/dir/sp%20ace"},
        {"/abs/x", false, "file:///abs/x", false, "/abs/x", "file:///abs/x"},
    };
    for (const RelativeCase &c : cases) {
        SCOPED_TRACE(c.path);
        Owned<CFURLRef> url = UrlFromPath(c.path, c.isDirectory, base.get());
        ASSERT_NE(url.get(), nullptr);
        EXPECT_EQ(UrlString(url.get()), c.string);
        // The pointers are compared, so the URL has to hand back the very base object it was
        // given, not an equal one.
        EXPECT_EQ(CFURLGetBaseURL(url.get()), c.keepsBase ? base.get() : nullptr);
        EXPECT_EQ(FileSystemPath(url.get(), true).value_or("<refused>"), c.resolved);
        Owned<CFURLRef> absolute(CFURLCopyAbsoluteURL(url.get()));
        EXPECT_EQ(UrlString(absolute.get()), c.absolute);
        EXPECT_EQ(CFURLGetBaseURL(absolute.get()), nullptr);
        // Unresolved, a relative URL gives its own path.
        std::string own = c.keepsBase ? std::string(c.path) + (c.isDirectory ? "/" : "") : c.resolved;
        // For "sub" with the folder flag the expected text is "sub/". "/abs/x" has no base left,
        // so it gives the same path whether or not it is resolved.
        EXPECT_EQ(FileSystemPath(url.get(), false).value_or("<refused>"), own);
    }
}

TEST(URLRelativeToBase, ResolvesAlongAChainOfBases) {
    Owned<CFURLRef> root = UrlFromPath("/root/", true);
    Owned<CFURLRef> middle = UrlFromPath("mid", true, root.get());
    Owned<CFURLRef> leaf = UrlFromString("le%20af", middle.get());
    ASSERT_NE(leaf.get(), nullptr);
    // Resolution climbs two levels: "le%20af" joins "mid/", which joins "/root/", and the escape
    // is decoded to a space on the way. The scheme below likewise comes from the root, as neither
    // relative URL has one.
    EXPECT_EQ(FileSystemPath(leaf.get()).value_or("<refused>"), "/root/mid/le af");
    Owned<CFStringRef> scheme(CFURLCopyScheme(leaf.get()));
    EXPECT_EQ(Utf8(scheme.get()), "file");

    // Equality looks at the string and the base: the same string on equal bases is equal.
    Owned<CFURLRef> otherRoot = UrlFromPath("/root/", true);
    Owned<CFURLRef> sameMiddle = UrlFromPath("mid", true, otherRoot.get());
    // The owner of the inner base is gone at the end of this statement; the new URL lives on
    // because it holds its own reference to that base.
    Owned<CFURLRef> otherBase = UrlFromPath("mid", true, UrlFromPath("/elsewhere/", true).get());
    EXPECT_TRUE(CFEqual(middle.get(), sameMiddle.get()));
    EXPECT_EQ(CFHash(middle.get()), CFHash(sameMiddle.get()));
    EXPECT_FALSE(CFEqual(middle.get(), otherBase.get()));
    Owned<CFURLRef> noBase = UrlFromPath("mid", true);
    EXPECT_FALSE(CFEqual(middle.get(), noBase.get()));
    // Both orders are tried because equality must be symmetric, also when only one side has a
    // base.
    EXPECT_FALSE(CFEqual(noBase.get(), middle.get()));

    // Without a base a relative path stays relative, also when made absolute.
    Owned<CFURLRef> same(CFURLCopyAbsoluteURL(noBase.get()));
    // The same object comes back, not a copy of it. The call still hands out a reference of its
    // own, which is why the result has a separate owner.
    EXPECT_EQ(same.get(), noBase.get());
}

TEST(URLRelativeToBase, RelativePathNeedsAFileBase) {
    Owned<CFURLRef> web = UrlFromString("http://example.com/dir/");
    // A file path cannot be joined to an http URL, so the relative path is refused, while the
    // absolute path on the next line does not need the base and ignores it.
    EXPECT_EQ(UrlFromPath("x", false, web.get()).get(), nullptr);
    EXPECT_EQ(UrlString(UrlFromPath("/x", false, web.get()).get()), "file:///x");
}

TEST(URLFileSystemRepresentation, BufferMustHoldPathAndNul) {
    Owned<CFURLRef> url = UrlFromPath("/tmp/abc");  // 8 bytes and the NUL
    ASSERT_NE(url.get(), nullptr);
    UInt8 buffer[16];
    // The fill byte 0xAA differs from the path's characters and from NUL, so a write beyond the
    // stated size becomes visible.
    std::memset(buffer, 0xAA, sizeof buffer);
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, 9));
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), "/tmp/abc");
    // With a size of 9 the call may write indexes 0 to 8, the last being the NUL, so index 9 is
    // the first byte that must stay as filled.
    EXPECT_EQ(buffer[9], 0xAA);

    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, 8));
    // The loop starts at 8 because a refused call may still have written into the 8 bytes it was
    // offered; what lies behind them must be unchanged.
    for (size_t i = 8; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xAA) << "byte " << i;
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, 0));
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, nullptr, 16));

    // The resolved length counts, not the relative one.
    Owned<CFURLRef> base = UrlFromPath("/tmp/", true);
    Owned<CFURLRef> relative = UrlFromPath("abc", false, base.get());
    // Unresolved, "abc" needs 3 bytes and the NUL, so 4 are enough. Resolved to "/tmp/abc" it
    // needs 9, and 8 are refused.
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(relative.get(), false, buffer, 4));
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(relative.get(), true, buffer, 8));
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(relative.get(), true, buffer, 9));
}

TEST(URLFileSystemRepresentation, LongPathsHaveNoLimitOfTheirOwn) {
    std::string path;
    while (path.size() < 9000) path += "/segment-of-a-long-path";
    // Each segment has 23 characters, so the loop stops after 392 of them at 9016 bytes. That is
    // beyond the usual PATH_MAX of 4096 on Linux and 1024 on macOS, yet fits the 16384-byte buffer
    // of FileSystemPath.
    Owned<CFURLRef> url = UrlFromPath(path);
    ASSERT_NE(url.get(), nullptr);
    EXPECT_EQ(FileSystemPath(url.get()).value_or("<refused>"), path);
    std::string buffer(path.size(), '\0');
    // The size equals the path's length, which leaves no room for the NUL, so the call has to
    // refuse here too.
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, reinterpret_cast<UInt8 *>(buffer.data()),
                                                  static_cast<CFIndex>(path.size())));
}

struct StringCase {
    const char *string;
    const char *scheme;          // "(null)" for none
    const char *fileSystemPath;  // "<refused>" for no file URL
};

TEST(URLFromString, OnlyLocalFileURLsArePaths) {
    // An absent host and "localhost" in either case mean this machine; another host is refused.
    // The scheme is matched without regard to case but reported as written. Query and fragment do
    // not belong to the path, %2F decodes to a plain slash, and %00 is refused because a C string
    // path would end there.
    const StringCase cases[] = {
        {"file:///tmp/x", "file", "/tmp/x"},
        {"FILE:///tmp/x", "FILE", "/tmp/x"},
        {"file://localhost/tmp/x", "file", "/tmp/x"},
        {"file://LocalHost/tmp/x", "file", "/tmp/x"},
        {"file:/tmp/x", "file", "/tmp/x"},
        {"file:///tmp/x?query#fragment", "file", "/tmp/x"},
        {"file:///a%2Fb%25", "file", "/a/b%"},
        {"file://otherhost/tmp/x", "file", "<refused>"},
        {"http://example.com/tmp/x", "http", "<refused>"},
        {"mailto:someone@example.com", "mailto", "<refused>"},
        {"file:///embedded%00nul", "file", "<refused>"},
        {"relative/path", "(null)", "relative/path"},
    };
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.string);
        Owned<CFURLRef> url = UrlFromString(c.string);
        ASSERT_NE(url.get(), nullptr);
        EXPECT_EQ(UrlString(url.get()), c.string);
        Owned<CFStringRef> scheme(CFURLCopyScheme(url.get()));
        EXPECT_EQ(Utf8(scheme.get()), c.scheme);
        EXPECT_EQ(FileSystemPath(url.get()).value_or("<refused>"), c.fileSystemPath);
        Owned<CFStringRef> description(CFCopyDescription(url.get()));
        EXPECT_EQ(Utf8(description.get()), c.string);
    }
    Owned<CFURLRef> web = UrlFromString("http://example.com/x");
    EXPECT_EQ(CFURLCopyFileSystemPath(web.get(), kCFURLPOSIXPathStyle), nullptr);
    // Bytes that are not UTF-8 pass through the representation but make no string.
    Owned<CFURLRef> latin1 = UrlFromString("file:///caf%E9");
    // %E9 decodes to one byte, which is a legal file name but not valid UTF-8. The byte interface
    // can return it; the call that has to build a CFString gives null.
    EXPECT_EQ(FileSystemPath(latin1.get()).value_or("<refused>"), "/caf\xE9");
    EXPECT_EQ(CFURLCopyFileSystemPath(latin1.get(), kCFURLPOSIXPathStyle), nullptr);
}

TEST(URLFromString, RefusesCharactersOutsideURLs) {
    // The list covers a raw space, percent signs without two hex digits after them, unescaped
    // non-ASCII bytes, and ASCII characters that a URL may carry only in escaped form.
    for (const char *bad : {"file:///a b", "file:///100%", "file:///%4", "file:///%zz", "file:///\xC3\xA9",
                            "http://h/<x>", "a\"b", "back\\slash"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(UrlFromString(bad).get(), nullptr);
    }
    EXPECT_EQ(CFURLCreateWithString(kCFAllocatorDefault, nullptr, nullptr), nullptr);
}

TEST(URLFromString, OtherSchemesResolveAsTheWebDoes) {
    Owned<CFURLRef> base = UrlFromString("http://h/a/b/c?q");
    const char *const cases[][2] = {
        {"g", "http://h/a/b/g"},
        {"../d", "http://h/a/d"},
        {"../../../../g", "http://h/g"},
        {"./g/.", "http://h/a/b/g/"},
        {"/./g", "http://h/g"},
        {"g?y#s", "http://h/a/b/g?y#s"},
        {"", "http://h/a/b/c?q"},
        {"#s", "http://h/a/b/c?q#s"},
        {"?y", "http://h/a/b/c?y"},
        {"//other/x/../y", "http://other/y"},
        {"https://x/./y", "https://x/./y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        Owned<CFURLRef> url = UrlFromString(c[0], base.get());
        ASSERT_NE(url.get(), nullptr);
        // An http URL gives no path even though resolving it succeeds.
        EXPECT_EQ(FileSystemPath(url.get()), std::nullopt);
        Owned<CFURLRef> absolute(CFURLCopyAbsoluteURL(url.get()));
        EXPECT_EQ(UrlString(absolute.get()), c[1]);
    }
    Owned<CFURLRef> relative = UrlFromString("g", base.get());
    Owned<CFStringRef> scheme(CFURLCopyScheme(relative.get()));
    EXPECT_EQ(Utf8(scheme.get()), "http");
    Owned<CFURLRef> absoluteWithBase = UrlFromString("ftp://x/y", base.get());
    // A string with its own scheme does not need the base, so the URL does not keep it.
    EXPECT_EQ(CFURLGetBaseURL(absoluteWithBase.get()), nullptr);
}

TEST(URLPathComponents, Appending) {
    struct Case {
        const char *url;
        const char *component;
        bool isDirectory;
        const char *expected;
    };
    // The component is a plain name, not URL text, so "a b%" is escaped to a%20b%25. It goes in
    // before the query, a host without a path gains the slash, and "dir/" with the folder flag
    // does not end in two slashes.
    const Case cases[] = {
        {"file:///tmp", "a", false, "file:///tmp/a"},
        {"file:///tmp/", "a", true, "file:///tmp/a/"},
        {"file:///", "a", false, "file:///a"},
        {"file:///tmp", "a b%", false, "file:///tmp/a%20b%25"},
        {"file:///tmp", "x/y", false, "file:///tmp/x/y"},  // a slash in the component is kept
        {"file:///tmp", "dir/", true, "file:///tmp/dir/"},
        {"http://h", "a", false, "http://h/a"},
        {"http://h/p?q=1", "a", false, "http://h/p/a?q=1"},
        {"rel", "c:d", false, "rel/c%3Ad"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " + " + c.component);
        Owned<CFURLRef> url = UrlFromString(c.url);
        Owned<CFStringRef> component = MakeString(c.component);
        Owned<CFURLRef> appended(CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, url.get(),
                                                                       component.get(), c.isDirectory));
        EXPECT_EQ(UrlString(appended.get()), c.expected);
    }
    Owned<CFURLRef> folder = UrlFromPath("/tmp/", true);
    Owned<CFStringRef> name = MakeString("caf\xC3\xA9 100%");
    Owned<CFURLRef> file(
        CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folder.get(), name.get(), false));
    // The name returns unchanged from both calls: escaped on the way in, decoded on the way out.
    EXPECT_EQ(FileSystemPath(file.get()).value_or("<refused>"), "/tmp/caf\xC3\xA9 100%");
    Owned<CFStringRef> last(CFURLCopyLastPathComponent(file.get()));
    EXPECT_EQ(Utf8(last.get()), "caf\xC3\xA9 100%");
    Owned<CFStringRef> empty = MakeString("");
    EXPECT_EQ(CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folder.get(), empty.get(), false),
              nullptr);

    // A relative URL keeps its base.
    Owned<CFURLRef> relative = UrlFromPath("sub", true, folder.get());
    Owned<CFURLRef> deeper(
        CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, relative.get(), name.get(), false));
    EXPECT_EQ(CFURLGetBaseURL(deeper.get()), folder.get());
    EXPECT_EQ(FileSystemPath(deeper.get()).value_or("<refused>"), "/tmp/sub/caf\xC3\xA9 100%");
}

TEST(URLPathComponents, DeletingAndLast) {
    struct Case {
        const char *url;
        const char *deleted;
        const char *last;
    };
    // The result must again be a folder, so "a" becomes "./" and not an empty string. For ".." and
    // "." cutting the segment would not lead to the parent: "../" gains another "../", and "a/."
    // means the folder a, whose parent is "a/../". The root stays as it is, and a query is kept.
    const Case cases[] = {
        {"file:///tmp/a", "file:///tmp/", "a"},
        {"file:///tmp/a%20b/", "file:///tmp/", "a b"},
        {"file:///a", "file:///", "a"},
        {"file:///", "file:///", "/"},
        {"a", "./", "a"},
        {"a/b", "a/", "b"},
        {"../", "../../", ".."},
        {"a/.", "a/../", "."},
        {"http://h/p/q?x", "http://h/p/?x", "q"},
        {"http://h", "http://h/", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Owned<CFURLRef> url = UrlFromString(c.url);
        ASSERT_NE(url.get(), nullptr);
        Owned<CFURLRef> deleted(CFURLCreateCopyDeletingLastPathComponent(kCFAllocatorDefault, url.get()));
        EXPECT_EQ(UrlString(deleted.get()), c.deleted);
        EXPECT_TRUE(CFURLHasDirectoryPath(deleted.get()));
        Owned<CFStringRef> last(CFURLCopyLastPathComponent(url.get()));
        EXPECT_EQ(Utf8(last.get()), c.last);
    }
}

TEST(URLObject, TypeAndLifetime) {
    Owned<CFURLRef> base = UrlFromPath("/tmp/", true);
    // A raw reference instead of an owner, so that it can be released between the two checks of
    // the base's retain count.
    CFURLRef relative = CFURLCreateFromFileSystemRepresentationRelativeToBase(
        kCFAllocatorDefault, reinterpret_cast<const UInt8 *>("x"), 1, false, base.get());
    ASSERT_NE(relative, nullptr);
    EXPECT_EQ(CFGetTypeID(relative), CFURLGetTypeID());
    EXPECT_EQ(CFGetRetainCount(base.get()), 2);  // the relative URL holds its base
    CFRelease(relative);
    EXPECT_EQ(CFGetRetainCount(base.get()), 1);
    // Another type where a URL belongs is refused, not misread.
    Owned<CFStringRef> notURL = MakeString("/tmp/x");
    // The cast compiles for unrelated CF types, so the call itself has to check the object's type
    // at run time.
    EXPECT_EQ(CFURLGetString(reinterpret_cast<CFURLRef>(notURL.get())), nullptr);
    EXPECT_FALSE(FileSystemPath(reinterpret_cast<CFURLRef>(notURL.get())).has_value());
}

}  // namespace
