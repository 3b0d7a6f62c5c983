// The power-event store over temporary folders: arguments, matching, pruning, the limit, ownership
// and modes, refusal of links and of documents that are not ours, the RTC alarm, concurrent writers
// and writers killed mid-change.
#include "power_event_store.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <csignal>
#include <random>

#include "iokit_test_support.h"

namespace kestrin::iokit {
namespace {

using namespace iokit_test;

constexpr CFAbsoluteTime kNow = 700000000;  // 2023-03-08T20:26:40Z; the store only knows the time it is given
constexpr CFAbsoluteTime kDay = 86400;
constexpr const char *kApp = "com.example.app";

std::string AlarmText(CFAbsoluteTime at) {
    return std::to_string(static_cast<long long>(at + kCFAbsoluteTimeIntervalSince1970)) + "\n";
}

class PowerEventStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        if (::geteuid() != 0) GTEST_SKIP() << "the store is written by root only; run as root";
    }

    IOReturn Schedule(CFAbsoluteTime at, const std::string &identifier = kApp,
                      const std::string &type = "wake", CFAbsoluteTime now = kNow) {
        return SchedulePowerEventInStore(config_, Date(at).get<CFDateRef>(),
                                         Str(identifier).get<CFStringRef>(), Str(type).get<CFStringRef>(),
                                         now);
    }
    IOReturn Cancel(CFAbsoluteTime at, const std::string &identifier = kApp, const std::string &type = "wake",
                    CFAbsoluteTime now = kNow) {
        return CancelPowerEventInStore(config_, Date(at).get<CFDateRef>(), Str(identifier).get<CFStringRef>(),
                                       Str(type).get<CFStringRef>(), now);
    }
    // Everything the store file holds, past events included.
    std::optional<std::vector<Event>> Stored() {
        std::optional<std::string> document = ReadFile(store_);
        return document ? EventsInDocument(*document) : std::nullopt;
    }
    std::optional<std::vector<Event>> Copied(CFAbsoluteTime now = kNow) {
        Ref events(CopyPowerEventsInStore(config_, now));
        if (events.get() == nullptr) return std::nullopt;
        return EventsOf(events.get());
    }
    // A store prepared by hand, in a folder made the way the store makes it.
    void WriteStore(const std::string &document) {
        ASSERT_TRUE(::mkdir(folder_.c_str(), 0755) == 0 || errno == EEXIST);
        ASSERT_TRUE(WriteFile(store_, document));
    }
    ino_t StoreInode() {
        struct stat info {};
        return ::stat(store_.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    TemporaryFolder temp_;
    std::string folder_ = temp_.path() + "/kestrin";
    std::string store_ = folder_ + "/power-events.plist";
    std::string alarm_ = temp_.path() + "/wakealarm";  // absent unless a test makes it
    PowerEventStoreConfig config_{store_.c_str(), alarm_.c_str()};
};

#define EXPECT_STATUS(actual, expected) EXPECT_STREQ(StatusName(actual), StatusName(expected))
#define ASSERT_STATUS(actual, expected) ASSERT_STREQ(StatusName(actual), StatusName(expected))

// ---- Privilege and arguments ----

TEST_F(PowerEventStoreTest, ChangesNeedEffectiveUserRootButAnyoneMayRead) {
    EXPECT_STATUS(AsNobody([&] { return Schedule(kNow + 100); }), kIOReturnNotPrivileged);
    EXPECT_STATUS(AsNobody([&] { return Cancel(kNow + 100); }), kIOReturnNotPrivileged);
    struct stat info;
    EXPECT_NE(::stat(folder_.c_str(), &info), 0) << "an unprivileged call created the store's folder";

    ASSERT_STATUS(Schedule(kNow + 100), kIOReturnSuccess);
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);  // mkdtemp keeps others out
    IOReturn count = AsNobody([&] {
        Ref events(CopyPowerEventsInStore(config_, kNow));
        return events.get() == nullptr ? -1
                                       : static_cast<IOReturn>(CFArrayGetCount(events.get<CFArrayRef>()));
    });
    EXPECT_EQ(count, 1);
}

struct ArgumentCase {
    const char *name;
    Ref date, identifier, type;
    IOReturn expected;  // of scheduling; a cancel gives the same, or NotFound where scheduling succeeds
};

TEST_F(PowerEventStoreTest, ArgumentsAreCheckedBeforeTheStoreIsTouched) {
    const CFAbsoluteTime later = kNow + 100;
    std::u16string pairs127;
    for (int i = 0; i < 127; ++i) pairs127 += u"\U0001F600";
    std::u16string pairs128 = pairs127 + u"\U0001F600";
    ArgumentCase cases[] = {
        {"null date", Ref(), Str(kApp), Str("wake"), kIOReturnBadArgument},
        {"null identifier", Date(later), Ref(), Str("wake"), kIOReturnBadArgument},
        {"null type", Date(later), Str(kApp), Ref(), kIOReturnBadArgument},
        {"date of another type", Str("2030-01-01"), Str(kApp), Str("wake"), kIOReturnBadArgument},
        {"identifier of another type", Date(later), Date(later), Str("wake"), kIOReturnBadArgument},
        {"type sleep", Date(later), Str(kApp), Str("sleep"), kIOReturnUnsupported},
        {"type in other case", Date(later), Str(kApp), Str("Wake"), kIOReturnUnsupported},
        {"type with a space", Date(later), Str(kApp), Str("wake "), kIOReturnUnsupported},
        {"empty type", Date(later), Str(kApp), Str(""), kIOReturnUnsupported},
        {"type is checked before date", Date(kNow - 1), Str(kApp), Str("shutdown"), kIOReturnUnsupported},
        {"type wake", Date(later), Str(kApp), Str("wake"), kIOReturnSuccess},
        {"type poweron", Date(later), Str(kApp), Str("poweron"), kIOReturnSuccess},
        {"type wakepoweron", Date(later), Str(kApp), Str("wakepoweron"), kIOReturnSuccess},
        {"date is now", Date(kNow), Str(kApp), Str("wake"), kIOReturnBadArgument},
        {"date in the past", Date(kNow - 1), Str(kApp), Str("wake"), kIOReturnBadArgument},
        {"date within the current second", Date(kNow + 0.999), Str(kApp), Str("wake"), kIOReturnBadArgument},
        {"date in the next second", Date(kNow + 1), Str(kApp), Str("wake"), kIOReturnSuccess},
        {"date NaN", Date(std::nan("")), Str(kApp), Str("wake"), kIOReturnBadArgument},
        {"date infinite", Date(HUGE_VAL), Str(kApp), Str("wake"), kIOReturnBadArgument},
        {"last second of 9999", Date(252423993599.5), Str(kApp), Str("wake"), kIOReturnSuccess},
        {"year 10000", Date(252423993600.0), Str(kApp), Str("wake"), kIOReturnBadArgument},
        {"empty identifier", Date(later), Str(""), Str("wake"), kIOReturnSuccess},
        {"255 units", Date(later), Str(std::string(255, 'a')), Str("wake"), kIOReturnSuccess},
        {"256 units", Date(later), Str(std::string(256, 'a')), Str("wake"), kIOReturnBadArgument},
        {"255 units in surrogate pairs", Date(later), Units(pairs127 + u"a"), Str("wake"), kIOReturnSuccess},
        {"128 characters in 256 units", Date(later), Units(pairs128), Str("wake"), kIOReturnBadArgument},
        {"markup and line ends", Date(later), Str("a&b<c>\"d'\t\r\n"), Str("wake"), kIOReturnSuccess},
        {"NUL", Date(later), Units(std::u16string(u"a\0b", 3)), Str("wake"), kIOReturnBadArgument},
        {"control character", Date(later), Units(u"a\x1f"), Str("wake"), kIOReturnBadArgument},
        {"U+FFFE", Date(later), Units(u"a\xFFFE"), Str("wake"), kIOReturnBadArgument},
        {"lone high surrogate", Date(later), Units(std::u16string(1, char16_t(0xD83D))), Str("wake"),
         kIOReturnBadArgument},
        {"lone low surrogate", Date(later), Units(std::u16string(1, char16_t(0xDE00)) + u"a"), Str("wake"),
         kIOReturnBadArgument},
    };
    for (const ArgumentCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto date = c.date.get<CFDateRef>();
        auto identifier = c.identifier.get<CFStringRef>();
        auto type = c.type.get<CFStringRef>();
        std::optional<std::string> before = ReadFile(store_);
        EXPECT_STATUS(SchedulePowerEventInStore(config_, date, identifier, type, kNow), c.expected);
        if (c.expected == kIOReturnSuccess) {
            ASSERT_EQ(Stored()->size(), 1u);
            EXPECT_STATUS(CancelPowerEventInStore(config_, date, identifier, type, kNow), kIOReturnSuccess);
            EXPECT_STATUS(CancelPowerEventInStore(config_, date, identifier, type, kNow), kIOReturnNotFound);
        } else {
            EXPECT_STATUS(CancelPowerEventInStore(config_, date, identifier, type, kNow), c.expected);
            EXPECT_EQ(ReadFile(store_), before);
        }
    }
}

// ---- Matching, order and pruning ----

TEST_F(PowerEventStoreTest, SchedulingAnEqualEventAgainKeepsOne) {
    ASSERT_STATUS(Schedule(kNow + 100.25), kIOReturnSuccess);
    ino_t inode = StoreInode();
    EXPECT_STATUS(Schedule(kNow + 100.25), kIOReturnSuccess);
    EXPECT_STATUS(Schedule(kNow + 100.75), kIOReturnSuccess);  // the same second is the same event
    EXPECT_EQ(StoreInode(), inode) << "an unchanged list was written again";
    EXPECT_STATUS(Schedule(kNow + 100, kApp, "poweron"), kIOReturnSuccess);
    EXPECT_STATUS(Schedule(kNow + 100, "org.example.other"), kIOReturnSuccess);
    EXPECT_STATUS(Schedule(kNow + 101), kIOReturnSuccess);
    std::vector<Event> expected = {{kNow + 100, kApp, "wake"},
                                   {kNow + 100, kApp, "poweron"},
                                   {kNow + 100, "org.example.other", "wake"},
                                   {kNow + 101, kApp, "wake"}};
    EXPECT_EQ(Stored(), expected);
}

TEST_F(PowerEventStoreTest, EventsAreKeptInOrderOfTimeAndOfSchedulingWithinASecond) {
    for (auto [at, identifier] :
         {std::pair{300.0, "c"}, {100.0, "a"}, {200.0, "b"}, {100.0, "a2"}, {400.0, "d"}}) {
        ASSERT_STATUS(Schedule(kNow + at, identifier), kIOReturnSuccess);
    }
    std::vector<Event> expected = {{kNow + 100, "a", "wake"},
                                   {kNow + 100, "a2", "wake"},
                                   {kNow + 200, "b", "wake"},
                                   {kNow + 300, "c", "wake"},
                                   {kNow + 400, "d", "wake"}};
    EXPECT_EQ(Stored(), expected);
    EXPECT_EQ(Copied(), expected);
}

TEST_F(PowerEventStoreTest, CancelRemovesOnlyTheEventOfEqualDateIdentifierAndType) {
    ASSERT_STATUS(Schedule(kNow + 100), kIOReturnSuccess);
    ASSERT_STATUS(Schedule(kNow + 200), kIOReturnSuccess);
    ino_t inode = StoreInode();
    EXPECT_STATUS(Cancel(kNow + 100, kApp, "poweron"), kIOReturnNotFound);
    EXPECT_STATUS(Cancel(kNow + 100, "com.example.App"), kIOReturnNotFound);
    EXPECT_STATUS(Cancel(kNow + 101), kIOReturnNotFound);
    EXPECT_STATUS(Cancel(kNow + 99.5), kIOReturnNotFound);
    EXPECT_EQ(StoreInode(), inode) << "a cancel that matched nothing rewrote the store";
    EXPECT_STATUS(Cancel(kNow + 100.9), kIOReturnSuccess);
    EXPECT_EQ(Stored(), (std::vector<Event>{{kNow + 200, kApp, "wake"}}));
    EXPECT_STATUS(Cancel(kNow + 100), kIOReturnNotFound);
}

TEST_F(PowerEventStoreTest, PastEventsArePrunedOnEveryChange) {
    WriteStore(
        DocumentOf({{kNow - 1000, "past", "wake"}, {kNow, "now", "wake"}, {kNow + 500, "later", "wake"}}));
    ASSERT_STATUS(Schedule(kNow + 100), kIOReturnSuccess);
    EXPECT_EQ(Stored(), (std::vector<Event>{{kNow + 100, kApp, "wake"}, {kNow + 500, "later", "wake"}}));

    // Reading leaves past events where they are.
    EXPECT_EQ(Copied(kNow + 200), (std::vector<Event>{{kNow + 500, "later", "wake"}}));
    EXPECT_EQ(Stored()->size(), 2u);

    // So does a schedule of an event already there, and a cancel.
    ASSERT_STATUS(Schedule(kNow + 500, "later", "wake", kNow + 200), kIOReturnSuccess);
    EXPECT_EQ(Stored(), (std::vector<Event>{{kNow + 500, "later", "wake"}}));
    ASSERT_STATUS(Cancel(kNow + 500, "later", "wake", kNow + 200), kIOReturnSuccess);
    EXPECT_EQ(Stored(), std::vector<Event>{});
}

TEST_F(PowerEventStoreTest, HoldsAtMost1024FutureEvents) {
    std::vector<Event> full;
    for (int i = 0; i < 1024; ++i) full.push_back({kNow + 1 + i, "e" + std::to_string(i), "wake"});
    std::string document = DocumentOf(full);
    WriteStore(document);
    EXPECT_STATUS(Schedule(kNow + 5000), kIOReturnNoResources);
    EXPECT_EQ(ReadFile(store_), document);
    EXPECT_STATUS(Schedule(kNow + 1, "e0"), kIOReturnSuccess);  // already there

    // A past event makes room once pruned.
    std::vector<Event> with_past = full;
    with_past.front().time = kNow - 10;
    WriteStore(DocumentOf(with_past));
    EXPECT_STATUS(Schedule(kNow + 5000), kIOReturnSuccess);
    EXPECT_EQ(Stored()->size(), 1024u);
    EXPECT_STATUS(Schedule(kNow + 5001), kIOReturnNoResources);
    EXPECT_STATUS(Cancel(kNow + 5000), kIOReturnSuccess);
    EXPECT_STATUS(Schedule(kNow + 5001), kIOReturnSuccess);
}

TEST_F(PowerEventStoreTest, CopyGivesFutureEventsEarliestFirstOrNull) {
    EXPECT_EQ(Copied(), std::nullopt);
    struct stat info;
    EXPECT_NE(::stat(folder_.c_str(), &info), 0) << "reading created the folder";
    WriteStore(DocumentOf({}));
    EXPECT_EQ(Copied(), std::nullopt);
    WriteStore(DocumentOf({{kNow - 5, "past", "wake"}}));
    EXPECT_EQ(Copied(), std::nullopt);
    WriteStore(DocumentOf({{kNow - 5, "past", "wake"}, {kNow + 5, "a", "poweron"}, {kNow + 9, "b", "wake"}}));
    EXPECT_EQ(Copied(), (std::vector<Event>{{kNow + 5, "a", "poweron"}, {kNow + 9, "b", "wake"}}));
}

// ---- The file on disk ----

TEST_F(PowerEventStoreTest, TheDocumentIsAnArrayOfEventDictionaries) {
    ASSERT_STATUS(Schedule(kNow + 100.5, "com.example.app & <co>", "wakepoweron"), kIOReturnSuccess);
    EXPECT_EQ(ReadFile(store_), std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<array>
	<dict>
		<key>eventtype</key>
		<string>wakepoweron</string>
		<key>scheduledby</key>
		<string>com.example.app &amp; &lt;co&gt;</string>
		<key>time</key>
		<date>2023-03-08T20:28:20Z</date>
	</dict>
</array>
</plist>
)"));
    ASSERT_STATUS(Cancel(kNow + 100, "com.example.app & <co>", "wakepoweron"), kIOReturnSuccess);
    EXPECT_EQ(ReadFile(store_), std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<array/>
</plist>
)"));
}

TEST_F(PowerEventStoreTest, FolderAndFileAreRootOwnedWithFixedModesWhateverTheUmaskAndGroup) {
    // As a set-user-ID tool runs it: effective user root, the invoker's group, a hostile umask.
    IOReturn status = InChild([&] {
        ::umask(0077);
        if (::setegid(65534) != 0) return kIOReturnError;
        return Schedule(kNow + 100);
    });
    ASSERT_STATUS(status, kIOReturnSuccess);
    struct stat folder {
    }, file{};
    ASSERT_EQ(::lstat(folder_.c_str(), &folder), 0);
    ASSERT_EQ(::lstat(store_.c_str(), &file), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_gid, 0u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(file.st_gid, 0u);

    // Only the store is left in the folder: no temporary file.
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder_.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    ::closedir(dir);
    EXPECT_EQ(names, std::vector<std::string>{"power-events.plist"});
}

TEST_F(PowerEventStoreTest, AMissingParentIsAnErrorNotCreated) {
    std::string deep = temp_.path() + "/missing/kestrin/power-events.plist";
    PowerEventStoreConfig config{deep.c_str(), alarm_.c_str()};
    EXPECT_STATUS(
        SchedulePowerEventInStore(config, Date(kNow + 100).get<CFDateRef>(), CFSTR("a"), CFSTR("wake"), kNow),
        kIOReturnIOError);
    struct stat info;
    EXPECT_NE(::stat((temp_.path() + "/missing").c_str(), &info), 0);
}

struct UnsafePlace {
    const char *name;
    void (*prepare)(const std::string &temp, const std::string &folder, const std::string &store);
};

TEST_F(PowerEventStoreTest, LinksAndUnsafeFoldersOrFilesAreRefusedNotFollowed) {
    static const std::string kDocument = DocumentOf({{kNow + 50, "x", "wake"}});
    UnsafePlace places[] = {
        {"folder is a link to a root folder",
         [](const std::string &temp, const std::string &folder, const std::string &) {
             ::mkdir((temp + "/elsewhere").c_str(), 0755);
             ::symlink((temp + "/elsewhere").c_str(), folder.c_str());
         }},
        {"folder is a dangling link",
         [](const std::string &temp, const std::string &folder, const std::string &) {
             ::symlink((temp + "/elsewhere").c_str(), folder.c_str());
         }},
        {"folder is a file",
         [](const std::string &, const std::string &folder, const std::string &) { WriteFile(folder, "x"); }},
        {"folder writable by others",
         [](const std::string &, const std::string &folder, const std::string &) {
             ::mkdir(folder.c_str(), 0755);
             ::chmod(folder.c_str(), 0757);
         }},
        {"folder writable by its group",
         [](const std::string &, const std::string &folder, const std::string &) {
             ::mkdir(folder.c_str(), 0755);
             ::chmod(folder.c_str(), 0775);
         }},
        {"folder owned by another user",
         [](const std::string &, const std::string &folder, const std::string &) {
             ::mkdir(folder.c_str(), 0755);
             (void)::chown(folder.c_str(), 65534, 0);
         }},
        {"store is a link to a file",
         [](const std::string &temp, const std::string &folder, const std::string &store) {
             ::mkdir(folder.c_str(), 0755);
             WriteFile(temp + "/target", kDocument);
             ::symlink((temp + "/target").c_str(), store.c_str());
         }},
        {"store is a dangling link",
         [](const std::string &temp, const std::string &folder, const std::string &store) {
             ::mkdir(folder.c_str(), 0755);
             ::symlink((temp + "/target").c_str(), store.c_str());
         }},
        {"store is a folder",
         [](const std::string &, const std::string &folder, const std::string &store) {
             ::mkdir(folder.c_str(), 0755);
             ::mkdir(store.c_str(), 0755);
         }},
        {"store is a FIFO",
         [](const std::string &, const std::string &folder, const std::string &store) {
             ::mkdir(folder.c_str(), 0755);
             ::mkfifo(store.c_str(), 0644);
         }},
        {"store owned by another user",
         [](const std::string &, const std::string &folder, const std::string &store) {
             ::mkdir(folder.c_str(), 0755);
             WriteFile(store, kDocument);
             (void)::chown(store.c_str(), 65534, 0);
         }},
    };
    for (const UnsafePlace &place : places) {
        SCOPED_TRACE(place.name);
        TemporaryFolder temp;
        std::string folder = temp.path() + "/kestrin", store = folder + "/power-events.plist";
        place.prepare(temp.path(), folder, store);
        PowerEventStoreConfig config{store.c_str(), alarm_.c_str()};
        auto date = Date(kNow + 100);
        EXPECT_STATUS(
            SchedulePowerEventInStore(config, date.get<CFDateRef>(), CFSTR("a"), CFSTR("wake"), kNow),
            kIOReturnNotPermitted);
        EXPECT_STATUS(CancelPowerEventInStore(config, date.get<CFDateRef>(), CFSTR("x"), CFSTR("wake"), kNow),
                      kIOReturnNotPermitted);
        EXPECT_EQ(CopyPowerEventsInStore(config, kNow), nullptr);
        // Nothing was written through the link.
        struct stat info;
        EXPECT_NE(::stat((temp.path() + "/elsewhere/power-events.plist").c_str(), &info), 0);
        std::optional<std::string> target = ReadFile(temp.path() + "/target");
        if (target) {
            EXPECT_EQ(*target, kDocument);
        }
    }
}

TEST_F(PowerEventStoreTest, AStoreThatIsNotOurDocumentIsNeverOverwritten) {
    std::string valid = DocumentOf({{kNow + 10, "a", "wake"}, {kNow + 20, "b", "wake"}});
    std::string out_of_order = DocumentOf({{kNow + 20, "b", "wake"}, {kNow + 10, "a", "wake"}});
    std::string item =
        "<dict><key>time</key><date>2030-01-01T00:00:00Z</date><key>scheduledby</key>"
        "<string>a</string><key>eventtype</key><string>wake</string></dict>";
    auto wrap = [](const std::string &inner) { return "<plist version=\"1.0\">" + inner + "</plist>"; };
    std::pair<const char *, std::string> documents[] = {
        {"empty file", ""},
        {"not XML", "power events: none"},
        {"truncated", valid.substr(0, valid.size() / 2)},
        {"root is a dictionary", wrap("<dict/>")},
        {"element is a string", wrap("<array>" + item + "<string>x</string></array>")},
        {"time missing", wrap("<array><dict><key>scheduledby</key><string>a</string><key>eventtype</key>"
                              "<string>wake</string></dict></array>")},
        {"time is a string",
         wrap("<array><dict><key>time</key><string>soon</string><key>scheduledby</key>"
              "<string>a</string><key>eventtype</key><string>wake</string></dict></array>")},
        {"identifier is a number", wrap("<array><dict><key>time</key><date>2030-01-01T00:00:00Z</date>"
                                        "<key>scheduledby</key><integer>7</integer><key>eventtype</key>"
                                        "<string>wake</string></dict></array>")},
        {"events out of order", out_of_order},
        {"larger than a store can be", valid + std::string(3 * 1024 * 1024, ' ')},
    };
    ASSERT_TRUE(EventsInDocument(wrap("<array>" + item + "</array>")).has_value())
        << "the good item must parse";
    for (const auto &[name, document] : documents) {
        SCOPED_TRACE(name);
        WriteStore(document);
        EXPECT_STATUS(Schedule(kNow + 100), kIOReturnIOError);
        EXPECT_STATUS(Cancel(kNow + 10, "a"), kIOReturnIOError);
        EXPECT_EQ(Copied(), std::nullopt);
        EXPECT_EQ(ReadFile(store_), document);
    }
}

// The tool runs with 6 MiB of data and a 512 KiB stack. A change to the largest store there can be
// must fit: a driver as lean as the tool (static, uninstrumented) runs it under exactly those limits.
TEST_F(PowerEventStoreTest, AChangeToTheLargestStoreFitsTheToolsLimits) {
    // 1023 events whose identifiers are 255 characters that each escape to five bytes.
    const std::string longest(255, '&');
    std::vector<Event> events;
    for (int i = 0; i < 1023; ++i) events.push_back({kNow + 1 + i, longest, "wakepoweron"});
    WriteStore(DocumentOf(events));
    ASSERT_GT(ReadFile(store_)->size(), 1400u * 1024u);

    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    pid_t driver = ::fork();
    if (driver == 0) {
        struct rlimit data = {6 << 20, 6 << 20}, stack = {512 << 10, 512 << 10};
        ::dup2(output[1], 1);
        if (::setrlimit(RLIMIT_DATA, &data) == 0 && ::setrlimit(RLIMIT_STACK, &stack) == 0) {
            std::string date = std::to_string(kNow + 5000), now = std::to_string(kNow);
            ::execl(KESTRIN_STORE_LIMIT_DRIVER, KESTRIN_STORE_LIMIT_DRIVER, store_.c_str(), longest.c_str(),
                    date.c_str(), now.c_str(), static_cast<char *>(nullptr));
        }
        ::_exit(127);
    }
    ::close(output[1]);
    char reply[16] = {};
    ssize_t got = ::read(output[0], reply, sizeof reply - 1);
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(driver, &status, 0), driver);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "driver status " << status;
    ASSERT_GT(got, 0);
    EXPECT_STATUS(static_cast<IOReturn>(std::strtoul(reply, nullptr, 16)), kIOReturnSuccess);
    EXPECT_EQ(Stored()->size(), 1024u);
}

// ---- The RTC alarm ----

// Reads what has been written into a FIFO standing at the alarm's place so far.
class AlarmFifo {
  public:
    explicit AlarmFifo(const std::string &path) {
        if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~AlarmFifo() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::string Drain() {
        std::string text;
        char buffer[256];
        ssize_t got;
        while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
        return text;
    }

  private:
    int fd_ = -1;
};

TEST_F(PowerEventStoreTest, AlarmIsClearedThenSetToTheEarliestEventAfterEachChange) {
    AlarmFifo alarm(alarm_);
    ASSERT_TRUE(alarm.ok());
    ASSERT_STATUS(Schedule(kNow + 300), kIOReturnSuccess);
    EXPECT_EQ(alarm.Drain(), "0\n" + AlarmText(kNow + 300));
    ASSERT_STATUS(Schedule(kNow + 100.5), kIOReturnSuccess);
    EXPECT_EQ(alarm.Drain(), "0\n" + AlarmText(kNow + 100));
    ASSERT_STATUS(Schedule(kNow + 200), kIOReturnSuccess);
    EXPECT_EQ(alarm.Drain(), "0\n" + AlarmText(kNow + 100));
    ASSERT_STATUS(Cancel(kNow + 100), kIOReturnSuccess);
    EXPECT_EQ(alarm.Drain(), "0\n" + AlarmText(kNow + 200));

    // Calls that fail change nothing, the alarm included.
    EXPECT_STATUS(Cancel(kNow + 100), kIOReturnNotFound);
    EXPECT_STATUS(Schedule(kNow - 1), kIOReturnBadArgument);
    EXPECT_EQ(alarm.Drain(), "");

    ASSERT_STATUS(Cancel(kNow + 200), kIOReturnSuccess);
    ASSERT_STATUS(Cancel(kNow + 300), kIOReturnSuccess);
    EXPECT_EQ(alarm.Drain(), "0\n" + AlarmText(kNow + 300) + "0\n");
}

TEST_F(PowerEventStoreTest, APlainAlarmFileEndsHoldingTheEarliestTime) {
    ASSERT_TRUE(WriteFile(alarm_, "stale value that is longer\n"));
    ASSERT_STATUS(Schedule(kNow + 300), kIOReturnSuccess);
    ASSERT_STATUS(Schedule(kNow + 100), kIOReturnSuccess);
    EXPECT_EQ(ReadFile(alarm_), AlarmText(kNow + 100));
}

TEST_F(PowerEventStoreTest, WithoutAnAlarmFileThereIsNothingToArm) {
    ASSERT_STATUS(Schedule(kNow + 100), kIOReturnSuccess);
    struct stat info;
    EXPECT_NE(::lstat(alarm_.c_str(), &info), 0) << "the alarm file was created";
}

// Stands in for a driver: records each write and refuses alarms beyond its reach, or fails on demand.
struct FakeAlarm {
    CFAbsoluteTime reach = HUGE_VAL;  // latest time it accepts
    int refusal = EINVAL;
    int clear_error = 0;  // returned for "0"
    int set_error = 0;    // returned for any time
    std::vector<std::pair<std::string, int>> writes;

    static int Write(const char *, const char *text, void *context) noexcept {
        auto *alarm = static_cast<FakeAlarm *>(context);
        std::string value(text);
        int result = 0;
        if (value == "0\n") {
            result = alarm->clear_error;
        } else if (alarm->set_error != 0) {
            result = alarm->set_error;
        } else if (std::stoll(value) - kCFAbsoluteTimeIntervalSince1970 > alarm->reach) {
            result = alarm->refusal;
        }
        alarm->writes.emplace_back(value, result);
        return result;
    }
};

TEST_F(PowerEventStoreTest, AnEventBeyondTheAlarmsReachStaysStoredAndIsArmedByALaterChange) {
    for (int refusal : {EINVAL, ERANGE}) {
        SCOPED_TRACE(refusal);
        TemporaryFolder temp;
        std::string store = temp.path() + "/kestrin/power-events.plist";
        FakeAlarm alarm;
        alarm.reach = kNow + 30 * kDay;
        alarm.refusal = refusal;
        PowerEventStoreConfig config{store.c_str(), "unused", FakeAlarm::Write, &alarm};
        Ref far = Date(kNow + 40 * kDay), farther = Date(kNow + 50 * kDay);

        EXPECT_STATUS(
            SchedulePowerEventInStore(config, far.get<CFDateRef>(), CFSTR("a"), CFSTR("wake"), kNow),
            kIOReturnSuccess);
        using Writes = std::vector<std::pair<std::string, int>>;
        EXPECT_EQ(alarm.writes, (Writes{{"0\n", 0}, {AlarmText(kNow + 40 * kDay), refusal}}));
        Ref events(CopyPowerEventsInStore(config, kNow));
        EXPECT_EQ(EventsOf(events.get()), (std::vector<Event>{{kNow + 40 * kDay, "a", "wake"}}));

        // Twenty days on, the event is within reach: the next change arms it.
        alarm.writes.clear();
        alarm.reach = kNow + 50 * kDay;
        EXPECT_STATUS(SchedulePowerEventInStore(config, farther.get<CFDateRef>(), CFSTR("b"), CFSTR("wake"),
                                                kNow + 20 * kDay),
                      kIOReturnSuccess);
        EXPECT_EQ(alarm.writes, (Writes{{"0\n", 0}, {AlarmText(kNow + 40 * kDay), 0}}));
    }
}

TEST_F(PowerEventStoreTest, OtherAlarmFailuresAreIOErrorsAndTheStoreKeepsTheChange) {
    struct Case {
        const char *name;
        int clear_error, set_error;
    };
    for (const Case &c : {Case{"clearing fails", EIO, 0}, Case{"busy alarm", 0, EBUSY},
                          Case{"setting fails", 0, EIO}, Case{"no permission", EACCES, 0}}) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        std::string store = temp.path() + "/kestrin/power-events.plist";
        FakeAlarm alarm;
        alarm.clear_error = c.clear_error;
        alarm.set_error = c.set_error;
        PowerEventStoreConfig config{store.c_str(), "unused", FakeAlarm::Write, &alarm};
        Ref date = Date(kNow + 100);
        EXPECT_STATUS(
            SchedulePowerEventInStore(config, date.get<CFDateRef>(), CFSTR("a"), CFSTR("wake"), kNow),
            kIOReturnIOError);
        EXPECT_EQ(EventsInDocument(ReadFile(store).value_or("")),
                  (std::vector<Event>{{kNow + 100, "a", "wake"}}));
        // With no event left there is only the clearing to fail.
        EXPECT_STATUS(CancelPowerEventInStore(config, date.get<CFDateRef>(), CFSTR("a"), CFSTR("wake"), kNow),
                      c.clear_error != 0 ? kIOReturnIOError : kIOReturnSuccess);
        EXPECT_EQ(EventsInDocument(ReadFile(store).value_or("")), std::vector<Event>{});
    }

    // The real writer, where the alarm's place holds a folder.
    ASSERT_EQ(::mkdir(alarm_.c_str(), 0755), 0);
    EXPECT_STATUS(Schedule(kNow + 100), kIOReturnIOError);
    EXPECT_EQ(Stored(), (std::vector<Event>{{kNow + 100, kApp, "wake"}}));
}

// ---- Concurrency and crashes ----

TEST_F(PowerEventStoreTest, SixtyFourConcurrentWritersLoseNothing) {
    constexpr int kWriters = 64;
    ASSERT_TRUE(WriteFile(alarm_, ""));
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> writers;
    for (int i = 0; i < kWriters; ++i) {
        pid_t child = ::fork();
        if (child == 0) {
            ::close(gate[1]);
            char byte;
            (void)::read(gate[0], &byte, 1);  // returns at end of file: every writer starts at once
            // Latest first, so that each writer moves the alarm.
            ::_exit(Schedule(kNow + 1000 - i, "writer-" + std::to_string(i)) == kIOReturnSuccess ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        writers.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int failures = 0;
    for (pid_t writer : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    EXPECT_EQ(failures, 0);
    std::vector<Event> expected;
    for (int i = kWriters - 1; i >= 0; --i)
        expected.push_back({kNow + 1000 - i, "writer-" + std::to_string(i), "wake"});
    EXPECT_EQ(Stored(), expected);
    // The last writer to hold the lock saw every event.
    EXPECT_EQ(ReadFile(alarm_), AlarmText(kNow + 1000 - (kWriters - 1)));
}

TEST_F(PowerEventStoreTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewStoreWhole) {
    constexpr int kRounds = 150;
    // Each round starts from a store holding one later event, so a store that vanishes is caught too.
    const Event seed{kNow + 5000, "seed", "wake"};
    const std::string seed_document = DocumentOf({seed});
    std::mt19937 random(20240607);
    std::uniform_int_distribution<int> delay_us(0, 15000);
    int rounds_with_writes = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        WriteStore(seed_document);  // a temporary file a killed writer left behind stays
        pid_t writer = ::fork();
        if (writer == 0) {
            for (int i = 0; i < 1000; ++i) {
                if (Schedule(kNow + 1 + i, "w" + std::to_string(i)) != kIOReturnSuccess) ::_exit(1);
            }
            ::_exit(0);
        }
        ASSERT_GT(writer, 0);
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0)
            << "the writer failed before it was killed";

        std::optional<std::string> document = ReadFile(store_);
        ASSERT_TRUE(document.has_value()) << "the store is gone";
        std::optional<std::vector<Event>> events = EventsInDocument(*document);
        ASSERT_TRUE(events.has_value()) << "the store does not read whole:\n" << *document;
        // The first events of the writer's sequence, then the seed: each list it wrote was whole.
        ASSERT_FALSE(events->empty());
        EXPECT_EQ(events->back(), seed);
        for (size_t i = 0; i + 1 < events->size(); ++i) {
            ASSERT_EQ((*events)[i],
                      (Event{kNow + 1 + static_cast<double>(i), "w" + std::to_string(i), "wake"}));
        }
        if (events->size() > 1) ++rounds_with_writes;
    }
    EXPECT_GT(rounds_with_writes, 0);
    // A later writer gets the lock and replaces what the killed ones left.
    WriteStore(seed_document);
    EXPECT_STATUS(Schedule(kNow + 100), kIOReturnSuccess);
    EXPECT_EQ(Stored(), (std::vector<Event>{{kNow + 100, kApp, "wake"}, seed}));
}

}  // namespace
}  // namespace kestrin::iokit
