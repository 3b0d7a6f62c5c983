// Exact reads and writes, and the stream pump.
#include <sys/mman.h>

#include "protocol_test_support.h"

namespace {

using namespace kestrin_test;

class ExactIoTest : public ProtocolTest {};

TEST_F(ExactIoTest, CountZeroMakesNoSystemCall) {
    // An invalid descriptor would give EBADF if anything reached the kernel.
    char byte = 0;
    // 99 is a value that no call here would store, so the checks prove that zero was really
    // written and not merely left in place.
    size_t moved = 99;
    EXPECT_STATUS(noErr, KestrinReadExactly(-1, &byte, 0, &moved));
    EXPECT_EQ(0u, moved);
    moved = 99;
    EXPECT_STATUS(noErr, KestrinWriteExactly(-1, &byte, 0, &moved));
    EXPECT_EQ(0u, moved);
    // With a count of zero neither a buffer nor a place for the count is needed.
    EXPECT_STATUS(noErr, KestrinReadExactly(-1, nullptr, 0, nullptr));
}

TEST_F(ExactIoTest, ReadStopsOnlyWhenTheStreamEnds) {
    struct Case {
        size_t available;
        size_t requested;
        OSStatus status;
    };
    // Two bytes available for a request of four give EPIPE with a count of 2. Ten available give
    // success with a count of 4, and the other six must still be in the pipe.
    const Case cases[] = {
        {0, 4, EPIPE}, {2, 4, EPIPE}, {4, 4, noErr}, {10, 4, noErr}, {99, 100, EPIPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.available << " available, " << c.requested << " requested");
        FdPair pipe = MakePipe();
        std::string sent(c.available, 'x');
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
        WriteAllOrFail(pipe.second.get(), sent);
        // The write end is closed before the read, so a short case meets the end of the stream
        // instead of blocking. The data is at most 99 bytes, which a pipe holds without a reader.
        pipe.second.reset();
        std::string buffer(c.requested, '\0');
        size_t moved = 12345;
        EXPECT_STATUS(c.status, KestrinReadExactly(pipe.first.get(), buffer.data(), c.requested, &moved));
        // The count is exact on failure too, so a caller can tell how much of its buffer is valid.
        size_t expected = std::min(c.available, c.requested);
        EXPECT_EQ(expected, moved);
        EXPECT_EQ(sent.substr(0, expected), buffer.substr(0, expected));
        // Nothing beyond the requested count is consumed.
        EXPECT_EQ(sent.substr(expected), ReadToEnd(pipe.first.get()));
    }
}

TEST_F(ExactIoTest, ReadGathersPiecesThatArriveApart) {
    FdPair pair = MakeSocketPair();
    // The pauses make it likely that single reads return 2, 3 and 1 bytes, so that the call has to
    // loop and advance its place in the buffer.
    std::thread writer([&] {
        for (const char *piece : {"ab", "cde", "f"}) {
            WriteAllOrFail(pair.second.get(), piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char buffer[6] = {};
    size_t moved = 0;
    // The other end stays open, so the call must return on having six bytes and not on the end of
    // the stream. An EXPECT is used because leaving the test before the join would destroy a
    // running thread, which ends the program.
    EXPECT_STATUS(noErr, KestrinReadExactly(pair.first.get(), buffer, sizeof(buffer), &moved));
    writer.join();
    EXPECT_EQ(6u, moved);
    EXPECT_EQ("abcdef", std::string(buffer, 6));
}

TEST_F(ExactIoTest, FailuresReportTheErrorNumberAndTheCountMoved) {
    FdPair pipe = MakePipe();
    char buffer[8] = {};
    size_t moved = 99;
    // Reading the write end of a pipe fails at once.
    EXPECT_STATUS(EBADF, KestrinReadExactly(pipe.second.get(), buffer, sizeof(buffer), &moved));
    EXPECT_EQ(0u, moved);

    // A reader that has gone: the write fails with EPIPE (SIGPIPE is ignored, as in the tool).
    pipe.first.reset();
    // Set again so that the zero stored by the failed write can be told from the one left by the
    // read.
    moved = 99;
    EXPECT_STATUS(EPIPE, KestrinWriteExactly(pipe.second.get(), "data", 4, &moved));
    EXPECT_EQ(0u, moved);
}

TEST_F(ExactIoTest, WriteMovesEverythingInOrder) {
    FdPair pair = MakeSocketPair();
    std::string sent(1 << 20, '\0');
    // The second term shifts the pattern, which would otherwise repeat every 256 bytes: byte 0 is
    // 0, but byte 256 is 1792 + 1, which is 1 in its low eight bits. A lost or repeated block
    // therefore shows.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    std::string received;
    // The reader must run alongside the write, which would block for good once the socket buffer
    // was full.
    std::thread reader([&] { received = ReadToEnd(pair.second.get()); });
    size_t moved = 0;
    EXPECT_STATUS(noErr, KestrinWriteExactly(pair.first.get(), sent.data(), sent.size(), &moved));
    EXPECT_EQ(sent.size(), moved);
    // Closing this end lets ReadToEnd finish; joining first would deadlock.
    pair.first.reset();
    reader.join();
    EXPECT_TRUE(received == sent);
}

// --- Interrupted system calls are resumed ---

// Fills a pipe so that the next write blocks; returns how many bytes it holds.
size_t FillPipe(int writeFd) {
    // The pipe is made non-blocking only for the filling, so that a full pipe gives EAGAIN instead
    // of a hang. The old flags are restored at the end, because callers need their next write to
    // block.
    int flags = fcntl(writeFd, F_GETFL);
    EXPECT_EQ(0, fcntl(writeFd, F_SETFL, flags | O_NONBLOCK));
    char chunk[4096] = {};
    size_t filled = 0;
    for (;;) {
        ssize_t n = write(writeFd, chunk, sizeof(chunk));
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    // Checked before any further system call can change errno; any other error would mean that the
    // pipe is not really full.
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(0, fcntl(writeFd, F_SETFL, flags));
    return filled;
}

TEST_F(ExactIoTest, InterruptedReadIsResumed) {
    FdPair pipe = MakePipe();
    Interrupter interrupter;
    char buffer[3] = {};
    // The pipe is empty, so the read blocks until the second lambda writes the three bytes it
    // asked for.
    OSStatus status = interrupter.run(
        SYS_read, [&] { return KestrinReadExactly(pipe.first.get(), buffer, 3, nullptr); },
        [&] { WriteAllOrFail(pipe.second.get(), "xyz"); });
    EXPECT_STATUS(noErr, status);
    EXPECT_GE(interrupter.handled(), 1);
    EXPECT_EQ("xyz", std::string(buffer, 3));
}

TEST_F(ExactIoTest, InterruptedWriteIsResumed) {
    FdPair pipe = MakePipe();
    size_t filled = FillPipe(pipe.second.get());
    Interrupter interrupter;
    // The full pipe makes the write block. The second lambda then takes out exactly the filler,
    // which leaves the four bytes of the resumed write as the only contents.
    OSStatus status = interrupter.run(
        SYS_write, [&] { return KestrinWriteExactly(pipe.second.get(), "tail", 4, nullptr); },
        [&] {
            std::string filler(filled, '\0');
            (void)KestrinReadExactly(pipe.first.get(), filler.data(), filled, nullptr);
        });
    ASSERT_STATUS(noErr, status);
    EXPECT_GE(interrupter.handled(), 1);
    char tail[4] = {};
    EXPECT_STATUS(noErr, KestrinReadExactly(pipe.first.get(), tail, sizeof(tail), nullptr));
    EXPECT_EQ("tail", std::string(tail, 4));
}

TEST_F(ExactIoTest, InterruptedPumpIsResumed) {
    FdPair source = MakePipe();
    FdPair destination = MakePipe();
    Interrupter interrupter;
    OSStatus status = interrupter.run(
        SYS_read, [&] { return KestrinPumpStream(source.first.get(), destination.second.get()); },
        [&] {
            // The pump runs until the end of its source, so the writer has to close its end as
            // well as write.
            WriteAllOrFail(source.second.get(), "pumped");
            source.second.reset();
        });
    EXPECT_STATUS(noErr, status);
    EXPECT_GE(interrupter.handled(), 1);
    destination.second.reset();
    EXPECT_EQ("pumped", ReadToEnd(destination.first.get()));
}

// --- The pump ---

// Runs the pump from a source that a writer feeds in pieces, into a packet socket that keeps each of
// the pump's writes as one record, and returns the sizes of those writes.
struct PumpRun {
    OSStatus status = noErr;
    std::vector<size_t> writes;
    std::string data;
};

PumpRun PumpFromPieces(size_t total, size_t piece) {
    FdPair source = MakePipe();
    // A packet socket keeps record boundaries, so each recv below returns what one write of the
    // pump sent. A pipe or a stream socket would run the writes together.
    FdPair destination = MakeSocketPair(SOCK_SEQPACKET);
    std::string sent(total, '\0');
    for (size_t i = 0; i < total; ++i) sent[i] = static_cast<char>(i % 253);
    std::thread feeder([&] {
        for (size_t done = 0; done < total; done += piece)
            WriteAllOrFail(source.second.get(), sent.substr(done, piece));
        source.second.reset();
    });
    PumpRun run;
    std::thread collector([&] {
        // One byte larger than the pump's buffer, so that a write above that size would show up as
        // a longer record instead of being cut to a full block.
        std::vector<char> record(kKestrinPumpBufferBytes + 1);
        for (;;) {
            ssize_t n = recv(destination.second.get(), record.data(), record.size(), 0);
            if (n <= 0) break;
            run.writes.push_back(static_cast<size_t>(n));
            run.data.append(record.data(), static_cast<size_t>(n));
        }
    });
    run.status = KestrinPumpStream(source.first.get(), destination.first.get());
    feeder.join();
    (void)shutdown(destination.first.get(), SHUT_WR);
    // The shutdown makes the collector's recv return 0 and ends its loop. The join must come
    // before run is used, since the collector thread fills it.
    collector.join();
    EXPECT_TRUE(run.data == sent.substr(0, run.data.size()));
    return run;
}

TEST_F(ExactIoTest, PumpPassesWholeBlocksAndTheRestAtEndOfFile) {
    struct Case {
        size_t total;
        size_t piece;
        std::vector<size_t> writes;
    };
    // However small the pieces, the pump fills a block before it writes: 65536 bytes in pieces of
    // 1000 leave as one write. A remainder goes out at the end of the source: 200000 is three
    // blocks of 65536 and 3392 bytes.
    const Case cases[] = {
        {0, 1, {}},
        {1000, 100, {1000}},
        {65536, 65536, {65536}},
        {65536, 1000, {65536}},
        {65537, 1000, {65536, 1}},
        {200000, 4096, {65536, 65536, 65536, 3392}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.total << " bytes in pieces of " << c.piece);
        PumpRun run = PumpFromPieces(c.total, c.piece);
        EXPECT_STATUS(noErr, run.status);
        EXPECT_EQ(c.writes, run.writes);
        EXPECT_EQ(c.total, run.data.size());
    }
}

TEST_F(ExactIoTest, PumpDropsGatheredBytesWhenAReadFails) {
    // A socket whose peer closes with unread data of its own reports ECONNRESET once the bytes that
    // reached it are read: 1,000 bytes arrive, then the read fails.
    FdPair source = MakeSocketPair();
    // This byte is never read by the other end, and that is what turns the close below into a
    // reset instead of an ordinary end of stream.
    WriteAllOrFail(source.first.get(), "u");
    WriteAllOrFail(source.second.get(), std::string(1000, 'r'));
    source.second.reset();
    FdPair destination = MakePipe();
    EXPECT_STATUS(ECONNRESET, KestrinPumpStream(source.first.get(), destination.second.get()));
    destination.second.reset();
    // The 1000 bytes are less than a block, so the pump was still holding them when the read
    // failed, and none of them may reach the destination.
    EXPECT_EQ("", ReadToEnd(destination.first.get()));
}

TEST_F(ExactIoTest, PumpReportsAWriteFailure) {
    FdPair source = MakePipe();
    WriteAllOrFail(source.second.get(), "data");
    source.second.reset();
    FdPair destination = MakePipe();
    destination.first.reset();
    EXPECT_STATUS(EPIPE, KestrinPumpStream(source.first.get(), destination.second.get()));
    FdPair other = MakePipe();
    // The ends are swapped here: the source is a write end, which cannot be read.
    EXPECT_STATUS(EBADF, KestrinPumpStream(other.second.get(), other.first.get()));
}

TEST_F(ExactIoTest, PumpCopiesAFile) {
    Fd file(memfd_create("pump-source", 0));
    ASSERT_GE(file.get(), 0);
    std::string content(150000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
    WriteAllOrFail(file.get(), content);
    // Writing left the file offset at the end, and the pump reads from the current offset, so
    // without this it would copy nothing.
    ASSERT_EQ(0, lseek(file.get(), 0, SEEK_SET));
    FdPair destination = MakeSocketPair();
    std::string received;
    // Reads alongside the pump, so that the 150000 bytes need not fit in the socket buffer. They
    // make two full blocks and a rest of 18928 bytes.
    std::thread reader([&] { received = ReadToEnd(destination.second.get()); });
    EXPECT_STATUS(noErr, KestrinPumpStream(file.get(), destination.first.get()));
    destination.first.reset();
    reader.join();
    EXPECT_TRUE(received == content);
}

}  // namespace
