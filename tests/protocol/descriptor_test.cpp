// Descriptor transfers and messages with descriptor lists, over real socket pairs.
#include <sys/stat.h>

#include "protocol_test_support.h"
#include "runtime.h"

namespace {

using namespace kestrin_test;

// Sends one data byte with the given descriptors in one SCM_RIGHTS message (none: no control data).
void SendRaw(int socketFd, char byte, const std::vector<int> &fds) {
    // A stream socket carries SCM_RIGHTS data only together with at least one ordinary byte, so
    // even the plainest transfer has this one-byte payload. The receiver checks that byte too,
    // which is why callers choose it.
    iovec data = {&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // CMSG_SPACE counts the padding after the payload and sizes the buffer; CMSG_LEN, used for the
    // header below, leaves that padding out. With no descriptors the buffer still exists but is
    // never attached to the message.
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    // A failed ASSERT returns from this helper only. The calling test runs on and then fails at
    // its own receive checks.
    ASSERT_EQ(1, sendmsg(socketFd, &message, 0)) << strerror(errno);
}

// Borrowed from the dictionary, so callers must not release it and must not use it after releasing
// the dictionary. It is null when the key is absent.
CFTypeRef ListOf(CFDictionaryRef dictionary) {
    return CFDictionaryGetValue(dictionary, kKestrinDescriptorKey);
}

// The receiver's descriptor numbers, in list order.
std::vector<int> ReceivedDescriptors(CFDictionaryRef dictionary) {
    // A missing list or a value that is no array gives an empty vector, so callers notice it
    // through their check of the size.
    std::vector<int> fds;
    CFTypeRef list = ListOf(dictionary);
    if (list == nullptr || CFGetTypeID(list) != CFArrayGetTypeID()) return fds;
    for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(list)); ++i) {
        auto number = static_cast<CFNumberRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list), i));
        // The receiver has to store plain int numbers, whatever kind of value the sender's list
        // held at that place. If the conversion fails, fd stays -1 and the later checks on the
        // file fail as well.
        EXPECT_EQ(kCFNumberIntType, CFNumberGetType(number));
        int fd = -1;
        EXPECT_TRUE(CFNumberGetValue(number, kCFNumberIntType, &fd));
        fds.push_back(fd);
    }
    return fds;
}

// A transfer that the sender put after a message is still on the stream: the message's reader did
// not take it.
void ExpectTransferWaiting(int socketFd) {
    // Receiving the transfer here is the proof: it succeeds only if the message reader stopped
    // right behind its own data. The descriptor is then owned, so that it is closed when the
    // helper returns.
    int fd = -1;
    EXPECT_STATUS(noErr, KestrinReceiveDescriptor(socketFd, &fd));
    Fd owned(fd);
}

// Gives each test its own connected socket pair, made after the base set-up and closed before the
// base tear-down. A test that must end the stream or use up a connection several times makes
// further pairs itself.
class DescriptorTest : public ProtocolTest {
  protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        link_ = MakeSocketPair();
    }
    void TearDown() override {
        link_.first.reset();
        link_.second.reset();
        ProtocolTest::TearDown();
    }
    int sender() const { return link_.first.get(); }
    int receiver() const { return link_.second.get(); }
    // Closing this end is what lets a blocked or later receive see the end of the stream;
    // resetting it again in TearDown is harmless.
    void closeSender() { link_.first.reset(); }

  private:
    FdPair link_;
};

// --- Single transfers ---

TEST_F(DescriptorTest, TransferGivesANewDescriptorForTheSameFile) {
    // A pipe is used because it can show more than equal file identity: bytes written through the
    // received descriptor must come out of the original read end.
    FdPair pipe = MakePipe();
    ASSERT_STATUS(noErr, KestrinSendDescriptor(sender(), pipe.second.get()));
    EXPECT_TRUE(IsOpen(pipe.second.get())) << "sending never closes";
    int received = -1;
    ASSERT_STATUS(noErr, KestrinReceiveDescriptor(receiver(), &received));
    Fd owned(received);
    EXPECT_NE(pipe.second.get(), received);
    EXPECT_TRUE(SameFile(pipe.second.get(), received));
    // Through the new descriptor into the pipe, out of its read end.
    pipe.second.reset();
    WriteAllOrFail(received, "via");
    // ReadToEnd returns only when no write end is left open. The sender's own copy went before the
    // write, so this closes the last one.
    owned.reset();
    EXPECT_EQ("via", ReadToEnd(pipe.first.get()));
}

TEST_F(DescriptorTest, ReceiverRefusesMalformedTransfersAndKeepsNoDescriptor) {
    FdPair pipe = MakePipe();
    struct Case {
        const char *name;
        char byte;
        std::vector<int> fds;
    };
    // Each case breaks one thing only. The first has a single descriptor but the wrong byte; the
    // other two have the byte of a good transfer, with no descriptor or with two.
    const Case cases[] = {
        {"wrong data byte", 'X', {pipe.first.get()}},
        {"no control data", 'D', {}},
        {"two descriptors in one message", 'D', {pipe.first.get(), pipe.second.get()}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int before = OpenDescriptorCount();
        SendRaw(sender(), c.byte, c.fds);
        int received = -1;
        EXPECT_STATUS(EINVAL, KestrinReceiveDescriptor(receiver(), &received));
        EXPECT_EQ(-1, received) << "nothing is stored on failure";
        // The kernel installs passed descriptors in the process during recvmsg, before the
        // receiver can judge the message. One that was refused but not closed would make this
        // count higher than before.
        EXPECT_EQ(before, OpenDescriptorCount())
            << "a descriptor that arrived with a refused transfer is closed";
    }
    // The stream is still in step: a good transfer after the refused ones comes through.
    ASSERT_STATUS(noErr, KestrinSendDescriptor(sender(), pipe.first.get()));
    int received = -1;
    EXPECT_STATUS(noErr, KestrinReceiveDescriptor(receiver(), &received));
    Fd owned(received);
    EXPECT_TRUE(SameFile(pipe.first.get(), received));
}

TEST_F(DescriptorTest, TransferFailures) {
    int received = -1;
    FdPair pipe = MakePipe();
    // Ownership is given up before the close, so the Fd does not close the number a second time.
    // Nothing is opened in between, so the number is still unused when the send tries it.
    int closedFd = pipe.second.release();
    ASSERT_EQ(0, close(closedFd));
    EXPECT_STATUS(EBADF, KestrinSendDescriptor(sender(), closedFd));
    EXPECT_STATUS(ENOTSOCK, KestrinSendDescriptor(pipe.first.get(), pipe.first.get()));
    EXPECT_STATUS(ENOTSOCK, KestrinReceiveDescriptor(pipe.first.get(), &received));
    EXPECT_STATUS(EBADF, KestrinReceiveDescriptor(-1, &received));

    // With the peer closed, the receiver meets the end of the stream, which is reported as EPIPE
    // just like a send to a missing peer. The shared variable must still be -1 after all three
    // failed receives.
    closeSender();
    EXPECT_STATUS(EPIPE, KestrinReceiveDescriptor(receiver(), &received));
    EXPECT_STATUS(EPIPE, KestrinSendDescriptor(receiver(), pipe.first.get())) << "peer gone";
    EXPECT_EQ(-1, received);
}

TEST_F(DescriptorTest, InterruptedTransfersAreResumed) {
    FdPair pipe = MakePipe();
    Interrupter receiving;
    int received = -1;
    // The first lambda is the call under test, which blocks on an empty socket; the second
    // supplies the transfer it waits for. The check on handled() rules out a run in which the call
    // was never interrupted and the success would prove nothing.
    OSStatus status = receiving.run(
        SYS_recvmsg, [&] { return KestrinReceiveDescriptor(receiver(), &received); },
        [&] { (void)KestrinSendDescriptor(sender(), pipe.first.get()); });
    EXPECT_STATUS(noErr, status);
    EXPECT_GE(receiving.handled(), 1);
    Fd owned(received);
    EXPECT_TRUE(SameFile(pipe.first.get(), received));

    // Fill the sender's socket buffer so that the next transfer blocks until the receiver drains it.
    int flags = fcntl(sender(), F_GETFL);
    // Non-blocking mode lasts only while the buffer is filled, so that the write loop ends with an
    // error instead of hanging. The old flags are put back afterwards, since the transfer itself
    // has to block.
    ASSERT_EQ(0, fcntl(sender(), F_SETFL, flags | O_NONBLOCK));
    size_t filled = 0;
    char chunk[1024] = {};
    for (ssize_t n; (n = write(sender(), chunk, sizeof(chunk))) > 0;) filled += static_cast<size_t>(n);
    ASSERT_EQ(0, fcntl(sender(), F_SETFL, flags));
    Interrupter sending;
    int second = -1;
    status = sending.run(
        SYS_sendmsg, [&] { return KestrinSendDescriptor(sender(), pipe.second.get()); },
        [&] {
            // Exactly the filler is drained. One byte less would leave a zero byte in front of the
            // transfer, and one more would swallow the transfer's own byte along with its
            // descriptor.
            std::string filler(filled, '\0');
            (void)KestrinReadExactly(receiver(), filler.data(), filled, nullptr);
        });
    ASSERT_STATUS(noErr, status);
    EXPECT_GE(sending.handled(), 1);
    ASSERT_STATUS(noErr, KestrinReceiveDescriptor(receiver(), &second));
    Fd ownedSecond(second);
    EXPECT_TRUE(SameFile(pipe.second.get(), second));
}

// --- Closing a descriptor list ---

TEST_F(DescriptorTest, CloseDescriptorsClosesTheNumbersOnly) {
    KestrinCloseDescriptors(nullptr);
    KestrinCloseDescriptors(CFSTR("5"));
    FdPair a = MakePipe();
    FdPair canary = MakePipe();
    // These two values would hit a canary if they were cut down to int. With canary descriptors 7
    // and 8, the first is 7.5, which truncates to 7, and the second is 1099511627784, whose low 32
    // bits are 8.
    double almostCanary = canary.first.get() + 0.5;
    long long tooLarge = (1LL << 40) + canary.second.get();
    int fdA = a.first.get();
    int fdB = a.second.get();
    // The good numbers stand second and last, with unusable elements before and between them. This
    // shows that such an element is skipped and does not end the closing.
    CFArrayRef list = MakeArray({
        MakeString(std::to_string(canary.first.get())),
        MakeInt(fdA),
        CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &almostCanary),
        CFRetain(kCFBooleanTrue),
        CFNumberCreate(kCFAllocatorDefault, kCFNumberLongLongType, &tooLarge),
        MakeInt(fdB),
    });
    KestrinCloseDescriptors(list);
    // Both numbers are already closed here, so their owners give them up next without closing. A
    // second close could hit an unrelated descriptor that had taken the number meanwhile.
    EXPECT_FALSE(IsOpen(fdA));
    EXPECT_FALSE(IsOpen(fdB));
    (void)a.first.release();
    (void)a.second.release();
    EXPECT_TRUE(IsOpen(canary.first.get())) << "a string or an inexact number names no descriptor";
    EXPECT_TRUE(IsOpen(canary.second.get()));
    // A dictionary is no list, even one that holds numbers.
    CFDictionaryRef notAList = MakeDictionary({{CFSTR("fd"), MakeInt(canary.first.get())}});
    KestrinCloseDescriptors(notAList);
    EXPECT_TRUE(IsOpen(canary.first.get()));
    CFRelease(notAList);
    CFRelease(list);
}

// --- Messages ---

TEST_F(DescriptorTest, MessageWithoutDescriptorKeyArrivesAsParsed) {
    // With no descriptor key there is nothing to replace in the dictionary, so the receiver can
    // hand over the parsed object itself. The checks below tell that path from the copying one.
    CFDictionaryRef sent = MakeDictionary({{CFSTR("CommandName"), MakeString("Install")}});
    ASSERT_STATUS(noErr, KestrinSendMessage(sent, sender()));
    CFDictionaryRef received = nullptr;
    ASSERT_STATUS(noErr, KestrinReceiveMessage(receiver(), &received));
    EXPECT_TRUE(CFEqual(sent, received));
    // The very object the reader parsed: immutable and held by the caller alone, not a copy.
    EXPECT_FALSE(cf::IsMutable(received));
    EXPECT_EQ(1, CFGetRetainCount(received));
    CFRelease(received);
    CFRelease(sent);
}

TEST_F(DescriptorTest, EmptyDescriptorListGivesACopyWithANewEmptyList) {
    // A key with an empty list is not the same as no key: the receiver still builds its own
    // dictionary and list, although it has no transfer to read.
    CFDictionaryRef sent = MakeDictionary({{kKestrinDescriptorKey, MakeArray({})}, {CFSTR("n"), MakeInt(1)}});
    ASSERT_STATUS(noErr, KestrinSendMessage(sent, sender()));
    // No transfer follows: a transfer sent now is still on the stream after the message.
    FdPair pipe = MakePipe();
    ASSERT_STATUS(noErr, KestrinSendDescriptor(sender(), pipe.first.get()));
    CFDictionaryRef received = nullptr;
    ASSERT_STATUS(noErr, KestrinReceiveMessage(receiver(), &received));
    EXPECT_TRUE(cf::IsMutable(received));
    // CFEqual compares contents and not mutability, so the mutable copy equals the dictionary that
    // was sent, and the other entry must have come along.
    EXPECT_TRUE(CFEqual(sent, received));
    CFTypeRef list = ListOf(received);
    EXPECT_TRUE(cf::IsMutable(list)) << "a new array, not the parsed one";
    EXPECT_EQ(0, CFArrayGetCount(static_cast<CFArrayRef>(list)));
    ExpectTransferWaiting(receiver());
    CFRelease(received);
    CFRelease(sent);
}

TEST_F(DescriptorTest, DescriptorsArriveAsDistinctNewDescriptorsInListOrder) {
    FdPair pipe = MakePipe();
    FdPair other = MakePipe();
    // The names are labels only; the real numbers are whatever the pipes were given. One
    // descriptor is listed twice below, to show that each list place gets its own transfer and
    // duplicates are not merged.
    int five = pipe.second.get();
    int seven = other.first.get();
    CFArrayRef sentList = MakeDescriptorList({five, seven, five});
    CFDictionaryRef sent = MakeDictionary({{kKestrinDescriptorKey, sentList}, {CFSTR("n"), MakeInt(1)}});
    ASSERT_STATUS(noErr, KestrinSendMessage(sent, sender()));
    EXPECT_TRUE(IsOpen(five));
    EXPECT_TRUE(IsOpen(seven));

    CFDictionaryRef received = nullptr;
    ASSERT_STATUS(noErr, KestrinReceiveMessage(receiver(), &received));
    std::vector<int> fds = ReceivedDescriptors(received);
    ASSERT_EQ(3u, fds.size());
    // The received numbers are owned from here on, so that they are closed even if a later
    // assertion ends the test early.
    std::vector<Fd> owned;
    for (int fd : fds) owned.emplace_back(fd);
    EXPECT_NE(fds[0], fds[1]);
    EXPECT_NE(fds[0], fds[2]);
    EXPECT_NE(fds[1], fds[2]);
    // Sender and receiver share one process here and the originals are still open, so a truly new
    // descriptor cannot have either of their numbers.
    for (int fd : fds) {
        EXPECT_NE(five, fd);
        EXPECT_NE(seven, fd);
    }
    EXPECT_TRUE(SameFile(fds[0], five));
    EXPECT_TRUE(SameFile(fds[1], seven));
    EXPECT_TRUE(SameFile(fds[2], five));
    // Both the first and the third write into the pipe that the sender's descriptor 'five' feeds.
    WriteAllOrFail(fds[0], "first,");
    WriteAllOrFail(fds[2], "third");
    EXPECT_EQ(CFNumberGetTypeID(), CFGetTypeID(CFDictionaryGetValue(received, CFSTR("n"))));

    // Closing through the list closes exactly the received descriptors.
    KestrinCloseDescriptors(ListOf(received));
    // The list has already closed these, so release() both fetches the number for the check and
    // stops the owner from closing it again.
    for (Fd &fd : owned) EXPECT_FALSE(IsOpen(fd.release()));
    // The last write end of the pipe besides the ones closed through the list. Without this
    // ReadToEnd would wait forever.
    pipe.second.reset();
    EXPECT_EQ("first,third", ReadToEnd(pipe.first.get()));
    CFRelease(received);
    CFRelease(sent);
}

TEST_F(DescriptorTest, ReceiverCountsTheListAndIgnoresItsValues) {
    // The sender's numbers mean nothing to the receiver: a list of three strings reads three transfers.
    CFDictionaryRef sent = MakeDictionary(
        {{kKestrinDescriptorKey, MakeArray({MakeString("a"), MakeString("b"), MakeString("c")})}});
    // KestrinWritePlist sends the dictionary alone, without the transfers that KestrinSendMessage
    // would add, so the test can choose their number itself. It sends four for a list of three:
    // three must be read and the fourth must stay on the stream.
    ASSERT_STATUS(noErr, KestrinWritePlist(sent, sender()));
    FdPair pipe = MakePipe();
    for (int i = 0; i < 4; ++i) ASSERT_STATUS(noErr, KestrinSendDescriptor(sender(), pipe.first.get()));
    CFDictionaryRef received = nullptr;
    ASSERT_STATUS(noErr, KestrinReceiveMessage(receiver(), &received));
    // The strings of the sent list must have been replaced by int numbers, one for each transfer
    // read.
    std::vector<int> fds = ReceivedDescriptors(received);
    EXPECT_EQ(3u, fds.size());
    for (int fd : fds) EXPECT_TRUE(SameFile(fd, pipe.first.get()));
    KestrinCloseDescriptors(ListOf(received));
    ExpectTransferWaiting(receiver());
    CFRelease(received);
    CFRelease(sent);
}

TEST_F(DescriptorTest, DescriptorKeyThatIsNoArray) {
    // The sender writes the dictionary and refuses; the receiver refuses without reading a transfer.
    CFDictionaryRef sent = MakeDictionary({{kKestrinDescriptorKey, MakeString("5")}});
    EXPECT_STATUS(EINVAL, KestrinSendMessage(sent, sender()));
    FdPair pipe = MakePipe();
    ASSERT_STATUS(noErr, KestrinSendDescriptor(sender(), pipe.first.get()));
    // The constant serves only as a recognisable pointer value and is never used as a dictionary.
    // Null would not do, as it could not be told from a receiver that stores null on failure.
    CFDictionaryRef received = reinterpret_cast<CFDictionaryRef>(kCFBooleanFalse);
    EXPECT_STATUS(kPLWrongTypeErr, KestrinReceiveMessage(receiver(), &received));
    EXPECT_EQ(reinterpret_cast<CFDictionaryRef>(kCFBooleanFalse), received) << "caller's variable untouched";
    ExpectTransferWaiting(receiver());
    CFRelease(sent);
}

TEST_F(DescriptorTest, BadElementEndsTheSendAfterEarlierTransfers) {
    FdPair pipe = MakePipe();
    // Rounded or cut down to int, these values would pass as descriptors: 3.5 becomes 3, and the
    // low 32 bits of 1LL << 40 are 0.
    double fraction = 3.5;
    long long tooLarge = 1LL << 40;
    struct Case {
        const char *name;
        CFTypeRef bad;
        OSStatus status;
    };
    // Far above anything the test opens, so no descriptor made in the loop can take its number.
    const int closedFd = 65000;
    ASSERT_FALSE(IsOpen(closedFd));
    const Case cases[] = {
        {"a string", MakeString("7"), EINVAL},
        {"a fraction", CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &fraction), EINVAL},
        {"beyond int", CFNumberCreate(kCFAllocatorDefault, kCFNumberLongLongType, &tooLarge), EINVAL},
        {"a closed descriptor", MakeInt(closedFd), EBADF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own connection, because the sending end is closed below to end the
        // stream.
        FdPair link = MakeSocketPair();
        CFDictionaryRef sent =
            MakeDictionary({{kKestrinDescriptorKey,
                             MakeArray({MakeInt(pipe.first.get()), c.bad, MakeInt(pipe.second.get())})}});
        // The bad element stands between two good ones. The first descriptor is transferred, the
        // bad one ends the send with its status, and the third is never sent.
        EXPECT_STATUS(c.status, KestrinSendMessage(sent, link.first.get()));
        EXPECT_TRUE(IsOpen(pipe.first.get()));
        // Without this the receiver would block, waiting for the second of the three transfers
        // that the list announces.
        link.first.reset();

        // The receiver got the dictionary and one transfer, waits for a second and meets the end.
        int before = OpenDescriptorCount();
        CFDictionaryRef received = reinterpret_cast<CFDictionaryRef>(kCFBooleanTrue);
        EXPECT_STATUS(EPIPE, KestrinReceiveMessage(link.second.get(), &received));
        EXPECT_EQ(reinterpret_cast<CFDictionaryRef>(kCFBooleanTrue), received);
        EXPECT_EQ(before, OpenDescriptorCount()) << "the descriptor received first was closed";
        CFRelease(sent);
    }
}

TEST_F(DescriptorTest, FailedReceiptClosesWhatArrivedAndKeepsTheCallersVariable) {
    FdPair pipe = MakePipe();
    // Only the length of the list matters to the receiver, so zeros will do. It expects three
    // transfers, gets a good one and then one with a wrong byte, and must stop there; the third is
    // never sent.
    CFDictionaryRef sent = MakeDictionary({{kKestrinDescriptorKey, MakeDescriptorList({0, 0, 0})}});
    ASSERT_STATUS(noErr, KestrinWritePlist(sent, sender()));
    ASSERT_STATUS(noErr, KestrinSendDescriptor(sender(), pipe.first.get()));
    SendRaw(sender(), 'X', {pipe.second.get()});
    // Descriptors in flight belong to no process's table, so this count does not include the two
    // just sent. Both enter the process during the receive and both must be gone after it.
    int before = OpenDescriptorCount();
    CFDictionaryRef received = reinterpret_cast<CFDictionaryRef>(kCFBooleanTrue);
    EXPECT_STATUS(EINVAL, KestrinReceiveMessage(receiver(), &received));
    EXPECT_EQ(reinterpret_cast<CFDictionaryRef>(kCFBooleanTrue), received);
    EXPECT_EQ(before, OpenDescriptorCount());

    // Reading errors come through unchanged, with the variable untouched too.
    WriteAllOrFail(sender(), LengthWord(0));
    // The refused transfer was read off the stream whole, so this receive starts exactly at the
    // length word. A length of zero is refused with paramErr.
    EXPECT_STATUS(paramErr, KestrinReceiveMessage(receiver(), &received));
    EXPECT_EQ(reinterpret_cast<CFDictionaryRef>(kCFBooleanTrue), received);
    CFRelease(sent);
}

TEST_F(DescriptorTest, SendingToAVanishedPeer) {
    CFDictionaryRef sent = MakeDictionary({{CFSTR("n"), MakeInt(1)}});
    FdPair link = MakeSocketPair();
    link.second.reset();
    EXPECT_STATUS(EPIPE, KestrinSendMessage(sent, link.first.get()));
    // The peer is gone for this call as well, so the different status shows that a null dictionary
    // is refused before the socket matters.
    EXPECT_STATUS(coreFoundationUnknownErr, KestrinSendMessage(nullptr, link.first.get()));
    CFRelease(sent);
}

}  // namespace
