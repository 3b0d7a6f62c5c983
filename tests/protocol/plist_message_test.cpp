// Length-prefixed XML property-list messages: KestrinReadPlist and KestrinWritePlist.
#include "protocol_test_support.h"

namespace {

using namespace kestrin_test;

// Exercises both directions of a message made of a four-byte length in host byte order followed by
// that many bytes of XML. The reading cases assemble their streams by hand from LengthWord and
// XmlOf, so they hold without the writer; the writing cases inspect the raw bytes or read them
// back. Everything runs over local socket pairs, where closing or shutting down one end is what
// lets the other see the end of the stream. Descriptors must be closed by the end of each case,
// because the fixture's teardown compares their number with the one at the start.
const std::string kTail = "tail";

// A dictionary {"k": "<n times a>"} whose XML text is exactly size bytes.
std::string XmlOfSize(size_t size) {
    // MakeDictionary consumes the string, so only the dictionary is released here.
    auto text = [](size_t n) {
        CFDictionaryRef dictionary = MakeDictionary({{CFSTR("k"), MakeString(std::string(n, 'a'))}});
        std::string xml = XmlOf(dictionary);
        CFRelease(dictionary);
        return xml;
    };
    // The letter a needs no XML escaping, so each one adds exactly one byte. If the empty form
    // took 200 bytes, a size of 1000 would need 800 letters. A size below the overhead would wrap
    // around, so callers must ask for more than that.
    size_t overhead = text(0).size();
    std::string xml = text(size - overhead);
    EXPECT_EQ(size, xml.size());
    return xml;
}

std::string SmallDictionaryXml() {
    CFDictionaryRef dictionary = MakeDictionary({{CFSTR("CommandName"), MakeString("Install")}});
    std::string xml = XmlOf(dictionary);
    CFRelease(dictionary);
    return xml;
}

class PlistMessageTest : public ProtocolTest {
  protected:
    // Feeds bytes into one end of a socket pair from a second thread (the stream may hold more than a
    // socket buffer), ends the stream, reads a message from the other end, and keeps what is left.
    OSStatus readFrom(const std::string &bytes, CFDictionaryRef *dictionary, std::string *left) {
        FdPair pair = MakeSocketPair();
        std::thread writer([&] {
            WriteAllOrFail(pair.second.get(), bytes);
            (void)shutdown(pair.second.get(), SHUT_WR);
        });
        // The status is kept while the rest is drained: a reader that refuses the length leaves
        // the text behind, and the writer may still be blocked on it.
        OSStatus status = KestrinReadPlist(pair.first.get(), dictionary);
        *left = ReadToEnd(pair.first.get());
        // Joining before the drain could deadlock on a large stream. The thread also uses pair and
        // bytes by reference, so it must end before this returns.
        writer.join();
        return status;
    }
};

TEST_F(PlistMessageTest, ReaderRefusesWhatTheFormatDoesNot) {
    const std::string small = SmallDictionaryXml();
    CFArrayRef list = MakeArray({MakeString("a")});
    const std::string array = XmlOf(list);
    CFRelease(list);
    const std::string string = XmlOf(CFSTR("not a dictionary"));
    // The last ten bytes give way to a closing tag that matches nothing. The length word is
    // computed from the result, so the framing stays correct and only the parse fails.
    const std::string malformed = small.substr(0, small.size() - 10) + "</nope>";
    const std::string atLimit = XmlOfSize(kKestrinMaxMessageBytes);

    struct Case {
        const char *name;
        std::string stream;
        OSStatus status;
        std::string left;  // what remains on the stream afterwards
    };
    // What is left shows where the reader stopped. A refused length (zero, or above the limit)
    // consumes four bytes and leaves the text; a refused text is consumed whole, leaving only the
    // tail. The lengths with the high bit set would be negative as signed numbers, yet must count
    // as too large.
    const Case cases[] = {
        {"small dictionary", LengthWord(small.size()) + small + kTail, noErr, kTail},
        {"exactly the limit", LengthWord(atLimit.size()) + atLimit + kTail, noErr, kTail},
        {"length zero", LengthWord(0) + small + kTail, paramErr, small + kTail},
        {"one past the limit", LengthWord(kKestrinMaxMessageBytes + 1) + small + kTail, memFullErr,
         small + kTail},
        {"high bit set", LengthWord(0x80000000u + small.size()) + small + kTail, memFullErr, small + kTail},
        {"all bits set", LengthWord(0xFFFFFFFFu) + kTail, memFullErr, kTail},
        {"root is an array", LengthWord(array.size()) + array + kTail, paramErr, kTail},
        {"root is a string", LengthWord(string.size()) + string + kTail, paramErr, kTail},
        {"malformed XML", LengthWord(malformed.size()) + malformed + kTail, coreFoundationUnknownErr, kTail},
        {"not XML at all", LengthWord(4) + std::string("\xff\xfe\x00\x01", 4) + kTail,
         coreFoundationUnknownErr, kTail},
        {"empty stream", "", EPIPE, ""},
        {"ends inside the length word", LengthWord(small.size()).substr(0, 2), EPIPE, ""},
        {"ends inside the text", LengthWord(small.size()) + small.substr(0, 50), EPIPE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null start value, so that null afterwards proves the reader stored it.
        CFDictionaryRef dictionary = reinterpret_cast<CFDictionaryRef>(kCFBooleanTrue);
        std::string left;
        EXPECT_STATUS(c.status, readFrom(c.stream, &dictionary, &left));
        // Sizes are compared separately because the check of the contents prints neither string,
        // which may be as long as the limit.
        EXPECT_EQ(c.left.size(), left.size());
        EXPECT_TRUE(c.left == left);
        if (c.status == noErr) {
            ASSERT_NE(nullptr, dictionary);
            EXPECT_EQ(CFDictionaryGetTypeID(), CFGetTypeID(dictionary));
            // The caller receives the sole reference, and the release below gives it up.
            EXPECT_EQ(1, CFGetRetainCount(dictionary));
            CFRelease(dictionary);
        } else {
            EXPECT_EQ(nullptr, dictionary) << "the out-parameter is null on every failure";
        }
    }
}

TEST_F(PlistMessageTest, ReadDictionaryOutlivesTheBytesItWasParsedFrom) {
    // Strings and data must not point into the message buffer, which is freed before the read returns.
    UInt8 blob[] = {1, 2, 3, 250};
    CFDictionaryRef sent = MakeDictionary({
        {CFSTR("name"), MakeString("a value long enough to be stored out of line, with é")},
        {CFSTR("blob"), CFDataCreate(kCFAllocatorDefault, blob, sizeof(blob))},
        {CFSTR("list"), MakeArray({MakeInt(-50), MakeString("x")})},
    });
    std::string xml = XmlOf(sent);
    CFDictionaryRef received = nullptr;
    std::string left;
    ASSERT_STATUS(noErr, readFrom(LengthWord(xml.size()) + xml, &received, &left));
    // Compares contents after the read has returned, so values still pointing into the message
    // buffer would be read after it was freed.
    EXPECT_TRUE(CFEqual(sent, received));
    CFRelease(received);
    CFRelease(sent);
}

TEST_F(PlistMessageTest, WriterSendsLengthWordAndTextInOneWrite) {
    CFDictionaryRef dictionary = MakeDictionary({{CFSTR("CommandName"), MakeString("Install")}});
    // A packet socket keeps each write as one record.
    FdPair pair = MakeSocketPair(SOCK_SEQPACKET);
    ASSERT_STATUS(noErr, KestrinWritePlist(dictionary, pair.first.get()));
    // With the writing end closed, recv returns 0 after the last record; otherwise the loop would
    // block.
    pair.first.reset();
    std::vector<std::string> records;
    char record[65536];
    for (ssize_t n; (n = recv(pair.second.get(), record, sizeof(record), 0)) > 0;) {
        records.emplace_back(record, static_cast<size_t>(n));
    }
    // A separate write for the length word would show up as a second record of four bytes.
    ASSERT_EQ(1u, records.size());
    std::string xml = XmlOf(dictionary);
    EXPECT_EQ(LengthWord(xml.size()) + xml, records[0]);
    CFRelease(dictionary);
}

TEST_F(PlistMessageTest, WrittenMessagesReadBackInOrder) {
    // The writer checks neither type nor size: an array goes out and its reader refuses it.
    CFDictionaryRef first = MakeDictionary({{CFSTR("n"), MakeInt(1)}});
    CFArrayRef second = MakeArray({MakeInt(2)});
    CFDictionaryRef third = MakeDictionary({{CFSTR("n"), MakeInt(3)}});
    FdPair pair = MakeSocketPair();
    // Nothing reads until all three are written, so together they must fit in the socket's buffer.
    EXPECT_STATUS(noErr, KestrinWritePlist(first, pair.first.get()));
    EXPECT_STATUS(noErr, KestrinWritePlist(second, pair.first.get()));
    EXPECT_STATUS(noErr, KestrinWritePlist(third, pair.first.get()));
    pair.first.reset();

    CFDictionaryRef received = nullptr;
    ASSERT_STATUS(noErr, KestrinReadPlist(pair.second.get(), &received));
    EXPECT_TRUE(CFEqual(first, received));
    CFRelease(received);
    // The refused array is still consumed to its end, which is why the next read starts at the
    // third message's length word.
    EXPECT_STATUS(paramErr, KestrinReadPlist(pair.second.get(), &received));
    // Until this call the variable held the pointer released above.
    EXPECT_EQ(nullptr, received);
    ASSERT_STATUS(noErr, KestrinReadPlist(pair.second.get(), &received));
    EXPECT_TRUE(CFEqual(third, received));
    CFRelease(received);
    // An end of stream between messages gives the same status as one inside a message.
    EXPECT_STATUS(EPIPE, KestrinReadPlist(pair.second.get(), &received));

    CFRelease(first);
    CFRelease(second);
    CFRelease(third);
}

TEST_F(PlistMessageTest, WriterAnnouncesTextsAboveTheReadersLimit) {
    std::string xml = XmlOfSize(kKestrinMaxMessageBytes + 1);
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(xml.data()),
                                  static_cast<CFIndex>(xml.size()));
    // The writer takes an object, not text, so the XML is parsed first; the size checks below rely
    // on it serialising to the same length again.
    CFPropertyListRef big =
        CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr);
    CFRelease(data);
    ASSERT_NE(nullptr, big);
    FdPair pair = MakeSocketPair();
    std::string received;
    // The message can exceed the socket's buffer, so it has to be drained while the writer runs.
    std::thread reader([&] { received = ReadToEnd(pair.second.get()); });
    EXPECT_STATUS(noErr, KestrinWritePlist(big, pair.first.get()));
    // Ends the stream for the reader thread; joining first would wait forever. Only after the join
    // may received be examined.
    pair.first.reset();
    reader.join();
    EXPECT_EQ(LengthWord(kKestrinMaxMessageBytes + 1), received.substr(0, 4));
    EXPECT_EQ(4 + xml.size(), received.size());
    CFRelease(big);
}

TEST_F(PlistMessageTest, WriterFailures) {
    FdPair pair = MakeSocketPair();
    // No property list: nothing is written.
    EXPECT_STATUS(coreFoundationUnknownErr, KestrinWritePlist(kCFNull, pair.first.get()));
    EXPECT_STATUS(coreFoundationUnknownErr, KestrinWritePlist(nullptr, pair.first.get()));
    // The extra retain balances the release in MakeDictionary. Here the root is a valid type and
    // only a nested value is not.
    CFDictionaryRef holdsNull = MakeDictionary({{CFSTR("n"), CFRetain(kCFNull)}});
    EXPECT_STATUS(coreFoundationUnknownErr, KestrinWritePlist(holdsNull, pair.first.get()));
    CFRelease(holdsNull);
    pair.first.reset();
    // Empty output shows that not even a length word went out before the three failures.
    EXPECT_EQ("", ReadToEnd(pair.second.get()));

    // A peer that has gone.
    FdPair gone = MakeSocketPair();
    gone.second.reset();
    CFDictionaryRef dictionary = MakeDictionary({{CFSTR("n"), MakeInt(1)}});
    // The fixture ignores SIGPIPE, so writing to the closed peer returns an error instead of
    // killing the test process.
    EXPECT_STATUS(EPIPE, KestrinWritePlist(dictionary, gone.first.get()));
    EXPECT_STATUS(EBADF, KestrinWritePlist(dictionary, -1));
    CFRelease(dictionary);
}

}  // namespace
