// Reading and writing the resources that file URLs name, and the error codes of each failure.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "url_test_support.h"

namespace {

using kestrin_test::BecomeUser;
using kestrin_test::CheckInChild;
using kestrin_test::ChildChecks;
using kestrin_test::kNobody;
using urltest::Owned;
using urltest::TemporaryFolder;
using urltest::UrlFromPath;
using urltest::UrlFromString;
using urltest::WriteFile;

// Checks what the CFURL resource calls return, store and leave on disk when a file is read or
// written through a URL. Reads whose content matters go through one helper, which packs the return
// value, the error and the bytes into a struct that the tests compare with expected results. The
// fixture fills a temporary folder before each test, and the relative names in the tables refer to
// entries of that folder. Checks that need another user or umask run in a forked child, because
// both belong to the process and would carry over into later tests.
struct ReadResult {
    bool ok;
    SInt32 error;
    std::string bytes;  // "<no data>" when no data object came back
    bool propertiesNull;
};

// Both pointers start as the non-null address 1 and the error as 12345, so an out-parameter that
// the call leaves alone shows up: untouched properties make propertiesNull false, and an unset
// error equals neither 0 nor an error constant.
ReadResult ReadUrl(CFURLRef url) {
    CFDataRef data = reinterpret_cast<CFDataRef>(static_cast<uintptr_t>(1));  // must be overwritten
    CFDictionaryRef properties = reinterpret_cast<CFDictionaryRef>(static_cast<uintptr_t>(1));
    SInt32 error = 12345;
    bool ok = CFURLCreateDataAndPropertiesFromResource(kCFAllocatorDefault, url, &data, &properties, nullptr,
                                                       &error);
    ReadResult result{ok, error, "<no data>", properties == nullptr};
    // A failed read has to store null here, which leaves "<no data>" in place, while an empty file
    // gives a data object of length 0 and so "". The bytes are copied before the release because
    // they belong to the data object.
    if (data != nullptr) {
        result.bytes.assign(reinterpret_cast<const char *>(CFDataGetBytePtr(data)),
                            static_cast<size_t>(CFDataGetLength(data)));
        CFRelease(data);
    }
    return result;
}

class ResourceTest : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running on a half-filled folder. The four
    // entries count towards the total of 5 in WriteReplacesWholeFileAndLeavesNothingElse, so
    // adding one changes the number expected there.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(WriteFile(folder_ / "plain.txt", "hello\nworld\n"));
        ASSERT_TRUE(WriteFile(folder_ / "empty", ""));
        ASSERT_EQ(::mkdir((folder_ / "sub").c_str(), 0755), 0);
        ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0644), 0);
    }
    Owned<CFURLRef> url(const std::string &name, bool isDirectory = false) {
        return UrlFromPath(folder_ / name, isDirectory);
    }

    TemporaryFolder folder_;
};

TEST_F(ResourceTest, ReadsFilesAndNamesEachFailure) {
    struct Case {
        const char *name;
        bool isDirectory;
        SInt32 error;
        const char *bytes;
    };
    // The directory flag puts a slash at the end of the URL. That turns the readable "plain.txt"
    // into a name that is not found, but makes no difference for "sub", which exists as a folder
    // and fails with the unknown error either way.
    const Case cases[] = {
        {"plain.txt", false, 0, "hello\nworld\n"},
        {"empty", false, 0, ""},
        {"missing", false, kCFURLResourceNotFoundError, "<no data>"},
        {"missing/below", false, kCFURLResourceNotFoundError, "<no data>"},
        {"plain.txt/below", false, kCFURLResourceNotFoundError, "<no data>"},  // ENOTDIR
        {"plain.txt", true, kCFURLResourceNotFoundError, "<no data>"},         // "plain.txt/" is no folder
        {"sub", false, kCFURLUnknownError, "<no data>"},
        {"sub", true, kCFURLUnknownError, "<no data>"},
        {"fifo", false, kCFURLUnknownError, "<no data>"},  // refused without waiting for a writer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Owned<CFURLRef> u = url(c.name, c.isDirectory);
        ASSERT_NE(u.get(), nullptr);
        ReadResult r = ReadUrl(u.get());
        EXPECT_STATUS(c.error, r.error);
        EXPECT_EQ(r.ok, c.error == 0);
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_TRUE(r.propertiesNull);
    }
}

TEST_F(ResourceTest, RefusesURLsThatNameNoLocalFile) {
    Owned<CFURLRef> web = UrlFromString("http://example.com/plain.txt");
    Owned<CFURLRef> remote = UrlFromString("file://otherhost" + folder_.path() + "/plain.txt");
    Owned<CFURLRef> nul = UrlFromString("file://" + folder_.path() + "/plain.txt%00x");
    // The table borrows the URLs from the owners above, which have to outlive the loop. The null
    // row passes no URL at all and must be refused like the others.
    struct Case {
        const char *what;
        CFURLRef url;
        SInt32 error;
    };
    const Case cases[] = {
        {"http", web.get(), kCFURLUnknownSchemeError},
        {"other host", remote.get(), kCFURLUnknownSchemeError},
        {"embedded NUL", nul.get(), kCFURLImproperArgumentsError},
        {"null", nullptr, kCFURLImproperArgumentsError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReadResult r = ReadUrl(c.url);
        EXPECT_FALSE(r.ok);
        EXPECT_STATUS(c.error, r.error);
        EXPECT_EQ(r.bytes, "<no data>");
        // Starting from 0, the success value, means the check below passes only if the refused
        // write stores its own error code.
        SInt32 error = 0;
        const UInt8 byte = 'x';
        Owned<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, &byte, 1));
        EXPECT_FALSE(CFURLWriteDataAndPropertiesToResource(c.url, data.get(), nullptr, &error));
        EXPECT_STATUS(c.error, error);
    }
}

TEST_F(ResourceTest, ReadsRelativeToTheBaseAndFilesLargerThanOneBuffer) {
    std::string big;
    // The running numbers make each stretch of the content different, so a dropped, repeated or
    // swapped block changes the result. The loop ends after "51851," with 300002 bytes.
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + ",";
    ASSERT_TRUE(WriteFile(folder_ / "big", big));
    Owned<CFURLRef> base = UrlFromPath(folder_.path(), true);
    Owned<CFURLRef> relative = UrlFromPath("big", false, base.get());
    ReadResult r = ReadUrl(relative.get());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes.size(), big.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 300 KB; the size
    // check above already gives the useful numbers.
    EXPECT_TRUE(r.bytes == big);

    // The out-parameters are optional.
    SInt32 error = 99;
    EXPECT_TRUE(CFURLCreateDataAndPropertiesFromResource(kCFAllocatorDefault, relative.get(), nullptr,
                                                         nullptr, nullptr, &error));
    EXPECT_EQ(error, 0);
    Owned<CFURLRef> missing = url("missing");
    EXPECT_FALSE(CFURLCreateDataAndPropertiesFromResource(kCFAllocatorDefault, missing.get(), nullptr,
                                                          nullptr, nullptr, nullptr));
}

TEST_F(ResourceTest, UnreadableFileIsAnAccessViolation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to uid 65534";
    // Other users need search permission on the folder itself. Without it both reads would be
    // denied at this level and would say nothing about the two entries below.
    ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(folder_ / "secret", "root only", 0600));
    // Here the denial comes from the parent: "inside" has the default mode 0644, but its folder,
    // with mode 0700, lets no other user through. "secret" covers the opposite case, a closed file
    // in an open folder.
    ASSERT_EQ(::mkdir((folder_ / "closed").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(folder_ / "closed/inside", "x"));
    for (const char *name : {"secret", "closed/inside"}) {
        SCOPED_TRACE(name);
        Owned<CFURLRef> u = url(name);
        EXPECT_EQ("", CheckInChild([&](ChildChecks &checks) {
                      // Root could read both files, so the checks after a failed switch of user
                      // would mean nothing. The switch happens in the child, which leaves the
                      // parent as root for the next name.
                      if (!checks.expect(BecomeUser(kNobody), "becoming nobody")) return;
                      ReadResult r = ReadUrl(u.get());
                      checks.expect(!r.ok && r.bytes == "<no data>", "the file was read");
                      checks.expectStatus(kCFURLResourceAccessViolationError, r.error, "the read");
                  }));
    }
}

TEST_F(ResourceTest, WriteReplacesWholeFileAndLeavesNothingElse) {
    const std::string replacement(100000, 'z');
    Owned<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                       reinterpret_cast<const UInt8 *>(replacement.data()),
                                       static_cast<CFIndex>(replacement.size())));
    Owned<CFURLRef> target = url("plain.txt");
    SInt32 error = 99;
    ASSERT_TRUE(CFURLWriteDataAndPropertiesToResource(target.get(), data.get(), nullptr, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ReadUrl(target.get()).bytes, replacement);

    // A data object of length 0 is valid content and creates an empty file, unlike a null data
    // pointer, which the next test expects to be refused.
    Owned<CFDataRef> empty(CFDataCreate(kCFAllocatorDefault, nullptr, 0));
    // This name does not exist yet, so the write creates it. Together with the four entries from
    // SetUp it makes the 5 counted at the end.
    Owned<CFURLRef> fresh = url("fresh");
    ASSERT_TRUE(CFURLWriteDataAndPropertiesToResource(fresh.get(), empty.get(), nullptr, &error));
    ReadResult back = ReadUrl(fresh.get());
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.bytes, "");

    // Only the files the test made are there: no temporary file stays behind.
    EXPECT_EQ(urltest::CountEntries(folder_.path()), 5);
}

TEST_F(ResourceTest, WriteHonoursTheUmaskAndReportsFailures) {
    const UInt8 byte = 'x';
    Owned<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, &byte, 1));
    struct Case {
        const char *name;
        bool isDirectory;
        SInt32 error;
    };
    const Case cases[] = {
        {"missing/file", false, kCFURLResourceNotFoundError},
        {"plain.txt/file", false, kCFURLResourceNotFoundError},
        {"newdir", true, kCFURLImproperArgumentsError},
        {"sub", false, kCFURLUnknownError},  // a folder is not replaced by a file
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SInt32 error = 0;
        Owned<CFURLRef> u = url(c.name, c.isDirectory);
        EXPECT_FALSE(CFURLWriteDataAndPropertiesToResource(u.get(), data.get(), nullptr, &error));
        EXPECT_STATUS(c.error, error);
    }
    SInt32 error = 0;
    // The refused null write must not create "written", because the child below looks at the mode
    // of a newly made file.
    Owned<CFURLRef> target = url("written");
    EXPECT_FALSE(CFURLWriteDataAndPropertiesToResource(target.get(), nullptr, nullptr, &error));
    EXPECT_STATUS(kCFURLImproperArgumentsError, error);

    // The umask is process state: change it in a child only.
    EXPECT_EQ("", CheckInChild([&](ChildChecks &checks) {
                  ::umask(027);
                  SInt32 childError = 0;
                  struct stat status;
                  if (!checks.expect(CFURLWriteDataAndPropertiesToResource(target.get(), data.get(), nullptr,
                                                                           &childError),
                                     "the write under umask 027 failed"))
                      return;
                  // The mask 027 takes group write and all rights of others from 0666, which
                  // leaves 0640. The status is read only after stat succeeded, and & 0777 strips
                  // the file type bits.
                  checks.expect(
                      ::stat((folder_ / "written").c_str(), &status) == 0 && (status.st_mode & 0777) == 0640,
                      "the file's mode is not 0640");
              }));
}

TEST_F(ResourceTest, WriteIntoAFolderOfAnotherUserIsAnAccessViolation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to uid 65534";
    // With mode 0755 the other user can enter the folder but not add an entry, so the denial
    // concerns creating the file and not reaching it.
    ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
    Owned<CFURLRef> target = url("denied");
    EXPECT_EQ("", CheckInChild([&](ChildChecks &checks) {
                  if (!checks.expect(BecomeUser(kNobody), "becoming nobody")) return;
                  const UInt8 byte = 'x';
                  CFDataRef data = CFDataCreate(kCFAllocatorDefault, &byte, 1);
                  SInt32 error = 0;
                  checks.expect(!CFURLWriteDataAndPropertiesToResource(target.get(), data, nullptr, &error),
                                "the write succeeded");
                  CFRelease(data);
                  checks.expectStatus(kCFURLResourceAccessViolationError, error, "the write");
              }));
}

}  // namespace
