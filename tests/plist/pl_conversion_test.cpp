// Strings as byte strings, and property lists read from files named by URLs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "failing_allocator.h"
#include "platform/common/owner.h"
#include "plist/pl_utilities.h"
#include "plist_test_support.h"
#include "runtime.h"
#include "status_names.h"
#include "temporary_folder.h"

namespace {

using kestrin::CFOwner;

// The code units go in unchanged and with an explicit count, so an empty string and a lone
// surrogate such as 0xD800 both reach the conversion as written.
CFOwner<CFStringRef> Utf16(std::u16string units) {
    return CFOwner(CFStringCreateWithCharacters(kCFAllocatorDefault,
                                                reinterpret_cast<const UniChar *>(units.data()),
                                                static_cast<CFIndex>(units.size())));
}

// Each row fixes both halves of the contract: on success a zero-terminated buffer with exactly the
// expected bytes, on failure a status with null stored. A string with one character the encoding
// cannot hold fails as a whole, so "ab" followed by an omega in ASCII does not yield "ab".
TEST(PLStringToByteStringTest, ConvertsWholeStringsOrNothing) {
    struct Case {
        const char *what;
        std::u16string string;
        CFStringEncoding encoding;
        OSStatus status;
        // The size of this string decides how many output bytes are compared. A value with zeros
        // inside therefore needs an explicit length: the UTF-16BE row passes 4 for 00 41 00 E9,
        // where a plain literal would end at its first zero and compare nothing.
        std::string bytes;  // without the terminating zero
    } const cases[] = {
        {"empty", u"", kCFStringEncodingUTF8, noErr, ""},
        {"empty, ASCII", u"", kCFStringEncodingASCII, noErr, ""},
        {"ASCII", u"plain", kCFStringEncodingASCII, noErr, "plain"},
        {"two-byte UTF-8", u"caf\u00e9", kCFStringEncodingUTF8, noErr, "caf\xc3\xa9"},
        {"three-byte UTF-8", u"\u65e5\u672c", kCFStringEncodingUTF8, noErr, "\xe6\x97\xa5\xe6\x9c\xac"},
        {"a surrogate pair", u"\U0001F600", kCFStringEncodingUTF8, noErr, "\xf0\x9f\x98\x80"},
        {"Latin-1", u"caf\u00e9", kCFStringEncodingISOLatin1, noErr, "caf\xe9"},
        {"UTF-16BE, no byte-order mark", u"A\u00e9", kCFStringEncodingUTF16BE, noErr,
         std::string("\0A\0\xe9", 4)},
        {"a non-Latin letter in ASCII", u"ab\u03a9", kCFStringEncodingASCII, kPLWrongTypeErr, ""},
        {"an accent in ASCII", u"\u00e9", kCFStringEncodingASCII, kPLWrongTypeErr, ""},
        {"a Greek letter in Latin-1", u"x\u03a9y", kCFStringEncodingISOLatin1, kPLWrongTypeErr, ""},
        {"an unpaired surrogate in UTF-8", u"a\xd800", kCFStringEncodingUTF8, kPLWrongTypeErr, ""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        CFOwner string = Utf16(test.string);
        // Starting from a non-null pointer lets a null afterwards prove that the routine stored
        // it.
        char *bytes = const_cast<char *>("stale");
        EXPECT_STATUS(test.status, PLStringToByteString(string.get(), test.encoding, &bytes));
        kestrin::MallocOwner<char> owned(bytes);
        // On failure the pointer may still be the "stale" literal if the expectation does not
        // hold. Ownership is given up before the round ends so that a literal is not passed to
        // free.
        if (test.status != noErr) {
            EXPECT_EQ(nullptr, bytes);
            (void)owned.release();
            continue;
        }
        // This must stop the test on null, because the lines below read through the pointer.
        ASSERT_NE(nullptr, bytes);
        // No length comes back with the buffer, so the comparison uses the expected size and the
        // terminator check then catches longer output. For "plain", five bytes are compared and
        // bytes[5] must be zero.
        EXPECT_EQ(test.bytes, std::string(bytes, test.bytes.size()));
        EXPECT_EQ('\0', bytes[test.bytes.size()]);
    }
}

TEST(PLStringToByteStringTest, StoresNullWhenTheBufferCannotBeHad) {
    CFOwner string = pltest::Str("some text");
    // The first lambda only gathers a status and a flag under a failing allocation; the second
    // judges them.
    kestrin_test::ForEveryAllocationFailure(
        [&] {
            char *bytes = const_cast<char *>("stale");
            OSStatus status = PLStringToByteString(string.get(), kCFStringEncodingUTF8, &bytes);
            // Noted before the buffer is freed, because a pointer's value may not be relied on
            // after free.
            const bool stored = bytes != nullptr;
            // Only success hands over a heap buffer. After a failure the pointer could still be
            // the literal, which must not be freed.
            if (status == noErr) free(bytes);
            return std::make_pair(status, stored);
        },
        [](const std::pair<OSStatus, bool> &result) {
            if (result.first != noErr) {
                EXPECT_STATUS(memFullErr, result.first);
                EXPECT_FALSE(result.second);
            }
        });
}

class PLReadPropertyListTest : public ::testing::Test {
  protected:
    std::string write(const std::string &name, const std::string &contents) {
        const std::string path = folder_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a caller can open the path. Binary mode keeps the contents byte for byte.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    static CFOwner<CFURLRef> Url(const std::string &path) {
        // The final false says that the path does not name a directory. The folder case passes
        // through here too, so its URL is also made as if for a file.
        return CFOwner(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                               reinterpret_cast<const UInt8 *>(path.data()),
                                                               static_cast<CFIndex>(path.size()), false));
    }
    kestrin_test::TemporaryFolder folder_;
};

// The out-parameter shows how far the call got. If the bytes could not be read it keeps its value;
// if they were read but did not parse, it becomes null. An empty file reads successfully and so
// belongs to the second group, as does a dictionary whose key has no value.
TEST_F(PLReadPropertyListTest, ReadFailuresLeaveOutUntouchedAndParseFailuresStoreNull) {
    struct Case {
        const char *what;
        std::string path;
        OSStatus status;
        bool untouched;  // on failure: out keeps its value, else it holds null
    } const cases[] = {
        {"a missing file", folder_ / "missing.plist", kCFURLResourceNotFoundError, true},
        {"a folder", folder_.path(), kCFURLUnknownError, true},
        {"malformed contents", write("bad.plist", "<plist><dict><key>a</key></dict></plist>"),
         coreFoundationUnknownErr, false},
        {"an empty file", write("empty.plist", ""), coreFoundationUnknownErr, false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        // A sentinel rather than null, since null is itself one of the two outcomes to be told
        // apart.
        CFPropertyListRef plist = pltest::Sentinel();
        EXPECT_STATUS(test.status,
                      PLReadPropertyListFromURL(Url(test.path).get(), kCFPropertyListImmutable, &plist));
        EXPECT_EQ(test.untouched ? pltest::Sentinel() : nullptr, plist);
    }
}

TEST_F(PLReadPropertyListTest, ReadsAnyTopLevelTypeWithTheMutabilityAskedFor) {
    const std::string dictionary = write("d.plist", "<plist><dict><key>a</key><array/></dict></plist>");
    // The same file is read under both options, so a difference in mutability can only come from
    // the option.
    for (auto mutability : {kCFPropertyListImmutable, kCFPropertyListMutableContainers}) {
        CFPropertyListRef plist = nullptr;
        ASSERT_STATUS(noErr, PLReadPropertyListFromURL(Url(dictionary).get(), mutability, &plist));
        CFOwner owned(plist);
        EXPECT_TRUE(CFEqual(pltest::Parse("<dict><key>a</key><array/></dict>").get(), plist));
        // Only the outer dictionary is examined here, not the array inside it.
        EXPECT_EQ(mutability != kCFPropertyListImmutable, cf::IsMutable(plist));
    }
    // The root may also be a bare string: the reader does not insist on a container at the top
    // level.
    CFPropertyListRef plist = nullptr;
    ASSERT_STATUS(noErr,
                  PLReadPropertyListFromURL(Url(write("s.plist", "<plist><string>x</string></plist>")).get(),
                                            kCFPropertyListImmutable, &plist));
    CFOwner owned(plist);
    EXPECT_TRUE(CFEqual(pltest::Str("x").get(), plist));
}

}  // namespace
