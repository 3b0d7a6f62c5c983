// The power-event store over temporary folders: arguments, matching, owners, pruning, the limits,
// ownership and modes, refusal of links and of documents that are not ours, the RTC alarm, the lock,
// the child that makes each change, concurrent writers and writers killed mid-change.
#include "power_event_store.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <random>

#include "iokit_test_support.h"

namespace kestrin::iokit {
namespace {

using namespace iokit_test;

constexpr CFAbsoluteTime kNow = 700000000;  // 2023-03-08T20:26:40Z; the store only knows the time it is given
constexpr CFAbsoluteTime kDay = 86400;
constexpr const char *kApp = "com.example.app";

// The system clock as the alarm's offset is measured from it. Set before a change forks its child, so
// the child reads the same.
CFAbsoluteTime testClock = kNow;
CFAbsoluteTime TestClock() noexcept { return testClock; }

// What is written to arm an event at `at` while the clock reads `now`: the seconds ahead of now.
std::string AlarmText(CFAbsoluteTime at, CFAbsoluteTime now = kNow) {
    return "+" + std::to_string(static_cast<long long>(std::floor(at) - std::floor(now))) + "\n";
}

class PowerEventStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        testClock = kNow;
        if (::geteuid() != 0) GTEST_SKIP() << "the store is written by root only; run as root";
    }

    IOReturn schedule(CFAbsoluteTime at, const std::string &identifier = kApp,
                      const std::string &type = "wake", CFAbsoluteTime now = kNow, uid_t owner = 0) {
        return SchedulePowerEventInStore(config_, Date(at).get(), Str(identifier).get(), Str(type).get(),
                                         owner, now);
    }
    IOReturn cancel(CFAbsoluteTime at, const std::string &identifier = kApp, const std::string &type = "wake",
                    CFAbsoluteTime now = kNow, uid_t owner = 0) {
        return CancelPowerEventInStore(config_, Date(at).get(), Str(identifier).get(), Str(type).get(), owner,
                                       now);
    }
    // Everything the store file holds, past events included.
    std::optional<std::vector<Event>> stored() {
        std::optional<std::string> document = ReadFile(store_);
        return document ? EventsInDocument(*document) : std::nullopt;
    }
    std::optional<std::vector<Event>> copied(CFAbsoluteTime now = kNow) {
        CFOwner events(CopyPowerEventsInStore(config_, now));
        if (events.get() == nullptr) return std::nullopt;
        return EventsOf(events.get());
    }
    // A store prepared by hand, in a folder made the way the store makes it.
    void writeStore(const std::string &document) {
        ASSERT_TRUE(::mkdir(folder_.c_str(), 0755) == 0 || errno == EEXIST);
        ASSERT_TRUE(WriteFile(store_, document));
    }
    ino_t storeInode() {
        struct stat info {};
        return ::stat(store_.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    TemporaryFolder temp_;
    std::string folder_ = temp_.path() + "/kestrin";
    std::string store_ = folder_ + "/power-events.plist";
    std::string alarm_ = temp_.path() + "/wakealarm";  // absent unless a test makes it
    PowerEventStoreConfig config_{store_.c_str(), alarm_.c_str(),         WriteAlarmFile,
                                  nullptr,        kDefaultLockDeadlineMs, TestClock};
};

// ---- Privilege and arguments ----

TEST_F(PowerEventStoreTest, ChangesNeedEffectiveUserRootButAnyoneMayRead) {
    EXPECT_STATUS(kIOReturnNotPrivileged, AsNobody([&] { return schedule(kNow + 100); }));
    EXPECT_STATUS(kIOReturnNotPrivileged, AsNobody([&] { return cancel(kNow + 100); }));
    struct stat info;
    EXPECT_NE(::stat(folder_.c_str(), &info), 0) << "an unprivileged call created the store's folder";

    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100));
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);  // mkdtemp keeps others out
    IOReturn count = AsNobody([&] {
        CFOwner events(CopyPowerEventsInStore(config_, kNow));
        return events.get() == nullptr ? -1 : static_cast<IOReturn>(CFArrayGetCount(events.get()));
    });
    EXPECT_EQ(count, 1);
}

// Each argument may be of another type than the call's parameter, or null (None()).
struct ArgumentCase {
    template <class Date, class Identifier, class Type>
    ArgumentCase(const char *name, CFOwner<Date> date, CFOwner<Identifier> identifier, CFOwner<Type> type,
                 IOReturn expected)
        : name(name),
          date(date.release()),
          identifier(identifier.release()),
          type(type.release()),
          expected(expected) {}
    const char *name;
    CFOwner<CFTypeRef> date, identifier, type;
    IOReturn expected;  // of scheduling; a cancel gives the same, or NotFound where scheduling succeeds
};
CFOwner<CFTypeRef> None() { return CFOwner<CFTypeRef>(); }

TEST_F(PowerEventStoreTest, ArgumentsAreCheckedBeforeTheStoreIsTouched) {
    const CFAbsoluteTime later = kNow + 100;
    std::u16string pairs127;
    for (int i = 0; i < 127; ++i) pairs127 += u"\U0001F600";
    std::u16string pairs128 = pairs127 + u"\U0001F600";
    ArgumentCase cases[] = {
        {"null date", None(), Str(kApp), Str("wake"), kIOReturnBadArgument},
        {"null identifier", Date(later), None(), Str("wake"), kIOReturnBadArgument},
        {"null type", Date(later), Str(kApp), None(), kIOReturnBadArgument},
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
        auto date = static_cast<CFDateRef>(c.date.get());
        auto identifier = static_cast<CFStringRef>(c.identifier.get());
        auto type = static_cast<CFStringRef>(c.type.get());
        std::optional<std::string> before = ReadFile(store_);
        EXPECT_STATUS(c.expected, SchedulePowerEventInStore(config_, date, identifier, type, 0, kNow));
        if (c.expected == kIOReturnSuccess) {
            ASSERT_EQ(stored()->size(), 1u);
            EXPECT_STATUS(kIOReturnSuccess,
                          CancelPowerEventInStore(config_, date, identifier, type, 0, kNow));
            EXPECT_STATUS(kIOReturnNotFound,
                          CancelPowerEventInStore(config_, date, identifier, type, 0, kNow));
        } else {
            EXPECT_STATUS(c.expected, CancelPowerEventInStore(config_, date, identifier, type, 0, kNow));
            EXPECT_EQ(ReadFile(store_), before);
        }
    }
}

// ---- Matching, order and pruning ----

TEST_F(PowerEventStoreTest, SchedulingAnEqualEventAgainKeepsOne) {
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100.25));
    ino_t inode = storeInode();
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 100.25));
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 100.75));  // the same second is the same event
    EXPECT_EQ(storeInode(), inode) << "an unchanged list was written again";
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 100, kApp, "poweron"));
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 100, "org.example.other"));
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 101));
    std::vector<Event> expected = {{kNow + 100, kApp, "wake"},
                                   {kNow + 100, kApp, "poweron"},
                                   {kNow + 100, "org.example.other", "wake"},
                                   {kNow + 101, kApp, "wake"}};
    EXPECT_EQ(stored(), expected);
}

TEST_F(PowerEventStoreTest, EventsAreKeptInOrderOfTimeAndOfSchedulingWithinASecond) {
    for (auto [at, identifier] :
         {std::pair{300.0, "c"}, {100.0, "a"}, {200.0, "b"}, {100.0, "a2"}, {400.0, "d"}}) {
        ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + at, identifier));
    }
    std::vector<Event> expected = {{kNow + 100, "a", "wake"},
                                   {kNow + 100, "a2", "wake"},
                                   {kNow + 200, "b", "wake"},
                                   {kNow + 300, "c", "wake"},
                                   {kNow + 400, "d", "wake"}};
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(copied(), expected);
}

TEST_F(PowerEventStoreTest, CancelRemovesOnlyTheEventOfEqualDateIdentifierAndType) {
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100));
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 200));
    ino_t inode = storeInode();
    EXPECT_STATUS(kIOReturnNotFound, cancel(kNow + 100, kApp, "poweron"));
    EXPECT_STATUS(kIOReturnNotFound, cancel(kNow + 100, "com.example.App"));
    EXPECT_STATUS(kIOReturnNotFound, cancel(kNow + 101));
    EXPECT_STATUS(kIOReturnNotFound, cancel(kNow + 99.5));
    EXPECT_EQ(storeInode(), inode) << "a cancel that matched nothing rewrote the store";
    EXPECT_STATUS(kIOReturnSuccess, cancel(kNow + 100.9));
    EXPECT_EQ(stored(), (std::vector<Event>{{kNow + 200, kApp, "wake"}}));
    EXPECT_STATUS(kIOReturnNotFound, cancel(kNow + 100));
}

TEST_F(PowerEventStoreTest, PastEventsArePrunedOnEveryChange) {
    writeStore(
        DocumentOf({{kNow - 1000, "past", "wake"}, {kNow, "now", "wake"}, {kNow + 500, "later", "wake"}}));
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100));
    EXPECT_EQ(stored(), (std::vector<Event>{{kNow + 100, kApp, "wake"}, {kNow + 500, "later", "wake"}}));

    // Reading leaves past events where they are.
    EXPECT_EQ(copied(kNow + 200), (std::vector<Event>{{kNow + 500, "later", "wake"}}));
    EXPECT_EQ(stored()->size(), 2u);

    // So does a schedule of an event already there, and a cancel.
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 500, "later", "wake", kNow + 200));
    EXPECT_EQ(stored(), (std::vector<Event>{{kNow + 500, "later", "wake"}}));
    ASSERT_STATUS(kIOReturnSuccess, cancel(kNow + 500, "later", "wake", kNow + 200));
    EXPECT_EQ(stored(), std::vector<Event>{});
}

TEST_F(PowerEventStoreTest, HoldsAtMost1024FutureEvents) {
    std::vector<Event> full;
    for (int i = 0; i < 1024; ++i) full.push_back({kNow + 1 + i, "e" + std::to_string(i), "wake"});
    std::string document = DocumentOf(full);
    writeStore(document);
    EXPECT_STATUS(kIOReturnNoResources, schedule(kNow + 5000));
    EXPECT_EQ(ReadFile(store_), document);
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 1, "e0"));  // already there

    // A past event makes room once pruned.
    std::vector<Event> withPast = full;
    withPast.front().time = kNow - 10;
    writeStore(DocumentOf(withPast));
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 5000));
    EXPECT_EQ(stored()->size(), 1024u);
    EXPECT_STATUS(kIOReturnNoResources, schedule(kNow + 5001));
    EXPECT_STATUS(kIOReturnSuccess, cancel(kNow + 5000));
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 5001));
}

TEST_F(PowerEventStoreTest, CopyGivesFutureEventsEarliestFirstOrNull) {
    EXPECT_EQ(copied(), std::nullopt);
    struct stat info;
    EXPECT_NE(::stat(folder_.c_str(), &info), 0) << "reading created the folder";
    writeStore(DocumentOf({}));
    EXPECT_EQ(copied(), std::nullopt);
    writeStore(DocumentOf({{kNow - 5, "past", "wake"}}));
    EXPECT_EQ(copied(), std::nullopt);
    writeStore(DocumentOf({{kNow - 5, "past", "wake"}, {kNow + 5, "a", "poweron"}, {kNow + 9, "b", "wake"}}));
    EXPECT_EQ(copied(), (std::vector<Event>{{kNow + 5, "a", "poweron"}, {kNow + 9, "b", "wake"}}));
}

// The same reading with a status: no event is an empty array, a store that cannot be read an error.
TEST_F(PowerEventStoreTest, ReadTellsNoEventFromAStoreThatCannotBeRead) {
    auto read = [&](std::vector<Event> &events) {
        CFArrayRef array = nullptr;
        const IOReturn status = ReadPowerEventsInStore(config_, kNow, &array);
        CFOwner owned(array);
        if (status == kIOReturnSuccess && array == nullptr) return static_cast<IOReturn>(kIOReturnError);
        if (array != nullptr) events = EventsOf(array).value_or(std::vector<Event>{{0, "unreadable", ""}});
        return status;
    };
    std::vector<Event> events = {{kNow, "untouched", "wake"}};
    EXPECT_STATUS(kIOReturnSuccess, read(events));
    EXPECT_EQ(events, std::vector<Event>{}) << "no folder yet";
    struct stat info;
    EXPECT_NE(::stat(folder_.c_str(), &info), 0) << "reading created the folder";
    writeStore(DocumentOf({{kNow - 5, "past", "wake"}}));
    events = {{kNow, "untouched", "wake"}};
    EXPECT_STATUS(kIOReturnSuccess, read(events));
    EXPECT_EQ(events, std::vector<Event>{}) << "past events only";
    writeStore(DocumentOf({{kNow - 5, "past", "wake"}, {kNow + 5, "a", "poweron"}}));
    EXPECT_STATUS(kIOReturnSuccess, read(events));
    EXPECT_EQ(events, (std::vector<Event>{{kNow + 5, "a", "poweron"}}));

    events.clear();
    writeStore("power events: none");
    EXPECT_STATUS(kIOReturnIOError, read(events));
    ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
    EXPECT_STATUS(kIOReturnNotPermitted, read(events));
    EXPECT_EQ(events, std::vector<Event>{}) << "written on a failure";
}

// ---- The file on disk ----

TEST_F(PowerEventStoreTest, TheDocumentIsAnArrayOfEventDictionaries) {
    ASSERT_STATUS(kIOReturnSuccess,
                  schedule(kNow + 100.5, "com.example.app & <co>", "wakepoweron", kNow, 1000));
    EXPECT_EQ(ReadFile(store_), std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<array>
	<dict>
		<key>eventtype</key>
		<string>wakepoweron</string>
		<key>owner</key>
		<integer>1000</integer>
		<key>scheduledby</key>
		<string>com.example.app &amp; &lt;co&gt;</string>
		<key>time</key>
		<date>2023-03-08T20:28:20Z</date>
	</dict>
</array>
</plist>
)"));
    ASSERT_STATUS(kIOReturnSuccess, cancel(kNow + 100, "com.example.app & <co>", "wakepoweron", kNow, 1000));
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
        return schedule(kNow + 100);
    });
    ASSERT_STATUS(kIOReturnSuccess, status);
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

    // Only the store and its lock are left in the folder: no temporary file.
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder_.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"power-events.plist", "power-events.plist.lock"}));
}

TEST_F(PowerEventStoreTest, AMissingParentIsAnErrorNotCreated) {
    std::string deep = temp_.path() + "/missing/kestrin/power-events.plist";
    PowerEventStoreConfig config{deep.c_str(), alarm_.c_str()};
    EXPECT_STATUS(kIOReturnIOError, SchedulePowerEventInStore(config, Date(kNow + 100).get(), CFSTR("a"),
                                                              CFSTR("wake"), 0, kNow));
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
        EXPECT_STATUS(kIOReturnNotPermitted,
                      SchedulePowerEventInStore(config, date.get(), CFSTR("a"), CFSTR("wake"), 0, kNow));
        EXPECT_STATUS(kIOReturnNotPermitted,
                      CancelPowerEventInStore(config, date.get(), CFSTR("x"), CFSTR("wake"), 0, kNow));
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
    std::string outOfOrder = DocumentOf({{kNow + 20, "b", "wake"}, {kNow + 10, "a", "wake"}});
    std::string fields =
        "<key>time</key><date>2030-01-01T00:00:00Z</date><key>scheduledby</key>"
        "<string>a</string><key>eventtype</key><string>wake</string>";
    std::string item = "<dict>" + fields + "</dict>";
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
        {"owner is a string",
         wrap("<array><dict>" + fields + "<key>owner</key><string>0</string></dict></array>")},
        {"owner is negative",
         wrap("<array><dict>" + fields + "<key>owner</key><integer>-1</integer></dict></array>")},
        {"owner is a real", wrap("<array><dict>" + fields + "<key>owner</key><real>5</real></dict></array>")},
        {"owner is no user ID",
         wrap("<array><dict>" + fields + "<key>owner</key><integer>4294967295</integer></dict></array>")},
        {"owner beyond 64 bits",
         wrap("<array><dict>" + fields +
              "<key>owner</key><integer>18446744073709551616</integer></dict></array>")},
        {"events out of order", outOfOrder},
        {"larger than a store can be", valid + std::string(3 * 1024 * 1024, ' ')},
    };
    ASSERT_TRUE(EventsInDocument(wrap("<array>" + item + "</array>")).has_value())
        << "the good item must parse";
    ASSERT_TRUE(EventsInDocument(wrap("<array><dict>" + fields +
                                      "<key>owner</key><integer>4294967294</integer></dict></array>"))
                    .has_value());
    for (const auto &[name, document] : documents) {
        SCOPED_TRACE(name);
        writeStore(document);
        EXPECT_STATUS(kIOReturnIOError, schedule(kNow + 100));
        EXPECT_STATUS(kIOReturnIOError, cancel(kNow + 10, "a"));
        EXPECT_EQ(copied(), std::nullopt);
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
    writeStore(DocumentOf(events));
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
    EXPECT_STATUS(kIOReturnSuccess, static_cast<IOReturn>(std::strtoul(reply, nullptr, 16)));
    EXPECT_EQ(stored()->size(), 1024u);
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
    std::string drain() {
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
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 300));
    EXPECT_EQ(alarm.drain(), "0\n" + AlarmText(kNow + 300));
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100.5));
    EXPECT_EQ(alarm.drain(), "0\n" + AlarmText(kNow + 100));
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 200));
    EXPECT_EQ(alarm.drain(), "0\n" + AlarmText(kNow + 100));
    ASSERT_STATUS(kIOReturnSuccess, cancel(kNow + 100));
    EXPECT_EQ(alarm.drain(), "0\n" + AlarmText(kNow + 200));

    // Calls that fail change nothing, the alarm included.
    EXPECT_STATUS(kIOReturnNotFound, cancel(kNow + 100));
    EXPECT_STATUS(kIOReturnBadArgument, schedule(kNow - 1));
    EXPECT_EQ(alarm.drain(), "");

    ASSERT_STATUS(kIOReturnSuccess, cancel(kNow + 200));
    ASSERT_STATUS(kIOReturnSuccess, cancel(kNow + 300));
    EXPECT_EQ(alarm.drain(), "0\n" + AlarmText(kNow + 300) + "0\n");
}

TEST_F(PowerEventStoreTest, APlainAlarmFileEndsHoldingTheEarliestTime) {
    ASSERT_TRUE(WriteFile(alarm_, "stale value that is longer\n"));
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 300));
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100));
    EXPECT_EQ(ReadFile(alarm_), AlarmText(kNow + 100));
}

TEST_F(PowerEventStoreTest, WithoutAnAlarmFileThereIsNothingToArm) {
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100));
    struct stat info;
    EXPECT_NE(::lstat(alarm_.c_str(), &info), 0) << "the alarm file was created";
}

using Writes = std::vector<std::pair<std::string, int>>;

// An RTC as the kernel's wakealarm attribute presents it: its own clock, `offset` seconds ahead of the
// system's (0 for one that keeps UTC, the zone's offset for one that keeps local time, a few seconds or
// minutes for one that drifted), and one alarm in the RTC's seconds. A write is a time in the RTC's
// seconds, or "+seconds" from the RTC's now; one not after the RTC's now clears the alarm, and an armed
// alarm refuses to be overwritten (EBUSY). It refuses alarms beyond its reach, or fails on demand. It
// lives in shared memory (Shared<SimulatedRtc>): the writes happen in the change's child.
struct SimulatedRtc {
    long long offset = 0;
    long long reach = LLONG_MAX;  // the furthest ahead of its now that it can be set
    int refusal = EINVAL;
    int clearError = 0;  // returned when clearing
    int setError = 0;    // returned when setting
    bool armed = false;
    long long alarm = 0;  // in the RTC's seconds
    struct Record {
        char text[32];
        int result;
    } records[8];
    int count = 0;

    long long now() const {
        return static_cast<long long>(std::floor(testClock + kCFAbsoluteTimeIntervalSince1970)) + offset;
    }
    // The system's time, as CFAbsoluteTime, at which the alarm goes off.
    CFAbsoluteTime firesAt() const {
        return static_cast<CFAbsoluteTime>(alarm - offset) - kCFAbsoluteTimeIntervalSince1970;
    }

    static int Write(const char *, const char *text, void *context) noexcept {
        auto *rtc = static_cast<SimulatedRtc *>(context);
        const long long now = rtc->now();
        const long long value = text[0] == '+' ? now + std::atoll(text + 1) : std::atoll(text);
        int result = 0;
        if (value <= now) {
            result = rtc->clearError;
            if (result == 0) rtc->armed = false;
        } else if (rtc->armed) {
            result = EBUSY;
        } else if (rtc->setError != 0) {
            result = rtc->setError;
        } else if (value - now > rtc->reach) {
            result = rtc->refusal;
        } else {
            rtc->armed = true;
            rtc->alarm = value;
        }
        if (rtc->count < 8) {
            Record &record = rtc->records[rtc->count++];
            std::snprintf(record.text, sizeof record.text, "%s", text);
            record.result = result;
        }
        return result;
    }
    Writes writes() const {
        Writes all;
        for (int i = 0; i < count; ++i) all.emplace_back(records[i].text, records[i].result);
        return all;
    }
};

PowerEventStoreConfig SimulatedRtcConfig(const std::string &store, SimulatedRtc *rtc) {
    return {store.c_str(), "unused", SimulatedRtc::Write, rtc, kDefaultLockDeadlineMs, TestClock};
}

// The alarm is set from the RTC's own reading, so where the RTC keeps local time or has drifted the
// machine still wakes at the event's moment by the system clock.
TEST_F(PowerEventStoreTest, AnRtcInUtcInLocalTimeOrDriftedWakesAtTheEventsMoment) {
    struct Case {
        const char *name;
        long long offset;
    };
    for (const Case &c : {Case{"UTC", 0}, Case{"local time east of Greenwich", 2 * 3600},
                          Case{"local time west of Greenwich", -5 * 3600}, Case{"drifted ahead", 137},
                          Case{"drifted behind", -3601}}) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        std::string store = temp.path() + "/kestrin/power-events.plist";
        Shared<SimulatedRtc> rtc;
        rtc->offset = c.offset;
        rtc->armed = true;  // something armed it before
        rtc->alarm = rtc->now() + 50;
        PowerEventStoreConfig config = SimulatedRtcConfig(store, rtc.get());
        auto date = Date(kNow + 300.7);
        ASSERT_STATUS(kIOReturnSuccess,
                      SchedulePowerEventInStore(config, date.get(), CFSTR("a"), CFSTR("wake"), 0, kNow));
        EXPECT_TRUE(rtc->armed);
        EXPECT_EQ(rtc->firesAt(), kNow + 300);
        EXPECT_EQ(rtc->writes(), (Writes{{"0\n", 0}, {"+300\n", 0}}));
    }
}

// A change may wait for the lock after its caller read the time: the offset is measured when the alarm
// is written.
TEST_F(PowerEventStoreTest, TheAlarmsOffsetIsMeasuredWhenItIsWritten) {
    Shared<SimulatedRtc> rtc;
    rtc->offset = 3600;
    PowerEventStoreConfig config = SimulatedRtcConfig(store_, rtc.get());
    testClock = kNow + 2.5;  // the clock has moved on since the caller's now
    auto date = Date(kNow + 300);
    ASSERT_STATUS(kIOReturnSuccess,
                  SchedulePowerEventInStore(config, date.get(), CFSTR("a"), CFSTR("wake"), 0, kNow));
    EXPECT_EQ(rtc->writes(), (Writes{{"0\n", 0}, {"+298\n", 0}}));
    EXPECT_EQ(rtc->firesAt(), kNow + 300);

    // An event that became due meanwhile is not armed; the next one is.
    auto soon = Date(kNow + 2);
    rtc->count = 0;
    testClock = kNow;
    ASSERT_STATUS(kIOReturnSuccess,
                  SchedulePowerEventInStore(config, soon.get(), CFSTR("b"), CFSTR("wake"), 0, kNow));
    EXPECT_EQ(rtc->firesAt(), kNow + 2);
    rtc->count = 0;
    testClock = kNow + 2.1;
    ASSERT_STATUS(kIOReturnSuccess, RearmPowerEventsInStore(config, kNow + 1));
    EXPECT_EQ(rtc->writes(), (Writes{{"0\n", 0}, {"+298\n", 0}}));
}

TEST_F(PowerEventStoreTest, AnEventBeyondTheAlarmsReachStaysStoredAndIsArmedByALaterChange) {
    for (int refusal : {EINVAL, ERANGE}) {
        SCOPED_TRACE(refusal);
        TemporaryFolder temp;
        std::string store = temp.path() + "/kestrin/power-events.plist";
        Shared<SimulatedRtc> rtc;
        rtc->reach = static_cast<long long>(30 * kDay);
        rtc->refusal = refusal;
        PowerEventStoreConfig config = SimulatedRtcConfig(store, rtc.get());
        auto far = Date(kNow + 40 * kDay);
        auto farther = Date(kNow + 50 * kDay);

        EXPECT_STATUS(kIOReturnSuccess,
                      SchedulePowerEventInStore(config, far.get(), CFSTR("a"), CFSTR("wake"), 0, kNow));
        EXPECT_EQ(rtc->writes(), (Writes{{"0\n", 0}, {AlarmText(kNow + 40 * kDay), refusal}}));
        EXPECT_FALSE(rtc->armed);
        CFOwner events(CopyPowerEventsInStore(config, kNow));
        EXPECT_EQ(EventsOf(events.get()), (std::vector<Event>{{kNow + 40 * kDay, "a", "wake"}}));

        // Twenty days on, the event is within reach: the next change arms it.
        rtc->count = 0;
        testClock = kNow + 20 * kDay;
        EXPECT_STATUS(kIOReturnSuccess, SchedulePowerEventInStore(config, farther.get(), CFSTR("b"),
                                                                  CFSTR("wake"), 0, kNow + 20 * kDay));
        EXPECT_EQ(rtc->writes(), (Writes{{"0\n", 0}, {AlarmText(kNow + 40 * kDay, kNow + 20 * kDay), 0}}));
        EXPECT_EQ(rtc->firesAt(), kNow + 40 * kDay);
        testClock = kNow;
    }
}

TEST_F(PowerEventStoreTest, OtherAlarmFailuresAreIOErrorsAndTheStoreKeepsTheChange) {
    struct Case {
        const char *name;
        int clearError, setError;
    };
    for (const Case &c : {Case{"clearing fails", EIO, 0}, Case{"busy alarm", 0, EBUSY},
                          Case{"setting fails", 0, EIO}, Case{"no permission", EACCES, 0}}) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        std::string store = temp.path() + "/kestrin/power-events.plist";
        Shared<SimulatedRtc> rtc;
        rtc->clearError = c.clearError;
        rtc->setError = c.setError;
        PowerEventStoreConfig config = SimulatedRtcConfig(store, rtc.get());
        auto date = Date(kNow + 100);
        EXPECT_STATUS(kIOReturnIOError,
                      SchedulePowerEventInStore(config, date.get(), CFSTR("a"), CFSTR("wake"), 0, kNow));
        EXPECT_EQ(EventsInDocument(ReadFile(store).value_or("")),
                  (std::vector<Event>{{kNow + 100, "a", "wake"}}));
        // With no event left there is only the clearing to fail.
        EXPECT_STATUS(c.clearError != 0 ? kIOReturnIOError : kIOReturnSuccess,
                      CancelPowerEventInStore(config, date.get(), CFSTR("a"), CFSTR("wake"), 0, kNow));
        EXPECT_EQ(EventsInDocument(ReadFile(store).value_or("")), std::vector<Event>{});
    }

    // The real writer, where the alarm's place holds a folder.
    ASSERT_EQ(::mkdir(alarm_.c_str(), 0755), 0);
    EXPECT_STATUS(kIOReturnIOError, schedule(kNow + 100));
    EXPECT_EQ(stored(), (std::vector<Event>{{kNow + 100, kApp, "wake"}}));

    // ... or a link: refused, never followed, so root writes nothing through it.
    ASSERT_EQ(::rmdir(alarm_.c_str()), 0);
    const std::string target = temp_.path() + "/linked";
    ASSERT_TRUE(WriteFile(target, "untouched"));
    ASSERT_EQ(::symlink(target.c_str(), alarm_.c_str()), 0);
    EXPECT_STATUS(kIOReturnIOError, schedule(kNow + 200));
    EXPECT_EQ(ReadFile(target), "untouched");
}

// ---- Re-arming at boot and after a resume ----

// The machine slept and woke for its earliest event: that one is past now, and re-arming prunes it
// and arms the next, from the RTC's own reading.
TEST_F(PowerEventStoreTest, RearmingAfterAWakePrunesThePastAndArmsTheNextEvent) {
    writeStore(DocumentOf({{kNow - 50, "early", "wake", 1000},
                           {kNow + 100, "woke-us", "wake", 0},
                           {kNow + 900, "next", "poweron", 1000},
                           {kNow + 5000, "later", "wake", 0}}));
    Shared<SimulatedRtc> rtc;
    rtc->offset = -7200;  // an RTC that keeps local time west of Greenwich
    PowerEventStoreConfig config = SimulatedRtcConfig(store_, rtc.get());
    testClock = kNow + 101;  // just woke
    ASSERT_STATUS(kIOReturnSuccess, RearmPowerEventsInStore(config, kNow + 101));
    EXPECT_EQ(stored(),
              (std::vector<Event>{{kNow + 900, "next", "poweron", 1000}, {kNow + 5000, "later", "wake", 0}}));
    EXPECT_TRUE(rtc->armed);
    EXPECT_EQ(rtc->firesAt(), kNow + 900);

    // Nothing past: the store is left as it is, and the alarm is set again.
    const ino_t before = storeInode();
    rtc->count = 0;
    ASSERT_STATUS(kIOReturnSuccess, RearmPowerEventsInStore(config, kNow + 101));
    EXPECT_EQ(storeInode(), before);
    EXPECT_EQ(rtc->writes(), (Writes{{"0\n", 0}, {"+799\n", 0}}));

    // Everything past: the alarm is cleared.
    testClock = kNow + 6000;
    ASSERT_STATUS(kIOReturnSuccess, RearmPowerEventsInStore(config, kNow + 6000));
    EXPECT_EQ(stored(), std::vector<Event>{});
    EXPECT_FALSE(rtc->armed);
}

TEST_F(PowerEventStoreTest, RearmingWithoutAStoreTouchesNothingAndNeedsRoot) {
    Shared<SimulatedRtc> rtc;
    rtc->armed = true;  // somebody else's alarm
    rtc->alarm = rtc->now() + 60;
    PowerEventStoreConfig config = SimulatedRtcConfig(store_, rtc.get());
    ASSERT_STATUS(kIOReturnSuccess, RearmPowerEventsInStore(config, kNow));
    EXPECT_EQ(rtc->count, 0);
    struct stat info;
    EXPECT_NE(::lstat(folder_.c_str(), &info), 0) << "re-arming made the store's folder";

    EXPECT_STATUS(kIOReturnNotPrivileged, AsNobody([&] { return RearmPowerEventsInStore(config, kNow); }));
    // A store that is not ours is left alone, the alarm too.
    writeStore("not a property list");
    EXPECT_STATUS(kIOReturnIOError, RearmPowerEventsInStore(config, kNow));
    EXPECT_EQ(rtc->count, 0);
    EXPECT_EQ(ReadFile(store_), "not a property list");
}

// ---- Concurrency and crashes ----

TEST_F(PowerEventStoreTest, SixtyFourConcurrentWritersLoseNothing) {
    constexpr int kWriters = 64;
    ASSERT_TRUE(WriteFile(alarm_, ""));
    config_.lockDeadlineMs = 120'000;  // the last writer waits for all others, on a loaded machine too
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
            ::_exit(schedule(kNow + 1000 - i, "writer-" + std::to_string(i)) == kIOReturnSuccess ? 0 : 1);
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
    EXPECT_EQ(stored(), expected);
    // The last writer to hold the lock saw every event.
    EXPECT_EQ(ReadFile(alarm_), AlarmText(kNow + 1000 - (kWriters - 1)));
}

// Makes this process the reaper of its descendants' orphans, so that a test can wait for the child of
// a change whose caller it killed.
class Subreaper {
  public:
    Subreaper() { ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~Subreaper() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    bool ok() const { return ok_; }
    // Waits for every child left, orphans included.
    static void ReapAll() {
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }

  private:
    bool ok_ = false;
};

TEST_F(PowerEventStoreTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewStoreWhole) {
    constexpr int kRounds = 150;
    Subreaper subreaper;
    ASSERT_TRUE(subreaper.ok());
    // Each round starts from a store holding one later event, so a store that vanishes is caught too.
    const Event seed{kNow + 5000, "seed", "wake"};
    const std::string seedDocument = DocumentOf({seed});
    std::mt19937 random(20240607);
    std::uniform_int_distribution<int> delayUs(0, 15000);
    int roundsWithWrites = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        writeStore(seedDocument);  // a temporary file a killed writer left behind stays
        pid_t writer = ::fork();
        if (writer == 0) {
            for (int i = 0; i < 1000; ++i) {
                if (schedule(kNow + 1 + i, "w" + std::to_string(i)) != kIOReturnSuccess) ::_exit(1);
            }
            ::_exit(0);
        }
        ASSERT_GT(writer, 0);
        ::usleep(static_cast<useconds_t>(delayUs(random)));
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0)
            << "the writer failed before it was killed";
        Subreaper::ReapAll();  // the change the writer had started finishes on its own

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
        if (events->size() > 1) ++roundsWithWrites;
    }
    EXPECT_GT(roundsWithWrites, 0);
    // A later writer gets the lock and replaces what the killed ones left.
    writeStore(seedDocument);
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 100));
    EXPECT_EQ(stored(), (std::vector<Event>{{kNow + 100, kApp, "wake"}, seed}));
}

// ---- The lock ----

TEST_F(PowerEventStoreTest, TheLockIsAFileOnlyRootCanOpenAndTheFolderIsNoLockAtAll) {
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100));
    const std::string lock = store_ + ".lock";
    struct stat info {};
    ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    EXPECT_STATUS(kIOReturnSuccess, InChild([&] {
                      if (!BecomeNobody()) return kIOReturnError;
                      int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
                      return fd < 0 && errno == EACCES ? kIOReturnSuccess : kIOReturnError;
                  }));

    // Another user holds a flock on the folder, as anyone can, and never lets go: changes go on.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        bool held = false;
        if (BecomeNobody()) {
            int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
            held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        }
        (void)::write(ready[1], held ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(byte, 'y');
    config_.lockDeadlineMs = 2000;
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 200));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    // A lock file that is not root:root 0600 is mended; one that root does not own or that is not a
    // regular file is refused.
    ASSERT_EQ(::chown(lock.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 300));
    ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_gid, 0u);
    struct Case {
        const char *name;
        void (*prepare)(const std::string &lock, const std::string &temp);
    };
    const Case cases[] = {
        {"owned by another user",
         [](const std::string &lock, const std::string &) { (void)::chown(lock.c_str(), 65534, 0); }},
        {"a link to a root file",
         [](const std::string &lock, const std::string &temp) {
             WriteFile(temp + "/target", "");
             ::unlink(lock.c_str());
             ::symlink((temp + "/target").c_str(), lock.c_str());
         }},
        {"a folder",
         [](const std::string &lock, const std::string &) {
             ::unlink(lock.c_str());
             ::mkdir(lock.c_str(), 0700);
         }},
        {"a FIFO",
         [](const std::string &lock, const std::string &) {
             ::unlink(lock.c_str());
             ::mkfifo(lock.c_str(), 0600);
         }},
    };
    std::optional<std::string> before = ReadFile(store_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::rmdir(lock.c_str());
        ::unlink(lock.c_str());
        ASSERT_TRUE(WriteFile(lock, "", 0600));
        c.prepare(lock, temp_.path());
        EXPECT_STATUS(kIOReturnNotPermitted, schedule(kNow + 400));
        EXPECT_STATUS(kIOReturnNotPermitted, cancel(kNow + 100));
        EXPECT_EQ(ReadFile(store_), before);
    }
}

// A holder that never lets go (a child a user's cgroup froze, say) makes changes give up after the
// deadline, changing nothing, instead of hanging every schedule and cancel.
TEST_F(PowerEventStoreTest, AStoppedHolderOfTheLockMakesChangesBusyNotHang) {
    ASSERT_TRUE(WriteFile(alarm_, "armed\n"));
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100));
    ASSERT_TRUE(WriteFile(alarm_, "armed\n"));
    const std::optional<std::string> before = ReadFile(store_);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open((store_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the holder did not take the lock";

    config_.lockDeadlineMs = 300;
    auto start = std::chrono::steady_clock::now();
    EXPECT_STATUS(kIOReturnBusy, schedule(kNow + 200));
    EXPECT_STATUS(kIOReturnBusy, cancel(kNow + 100));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.6);
    EXPECT_LT(waited, 30.0);  // bounded: without a deadline this call never returns
    EXPECT_EQ(ReadFile(store_), before);
    EXPECT_EQ(ReadFile(alarm_), "armed\n");

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 200));
    EXPECT_EQ(stored()->size(), 2u);
}

// ---- The child that makes each change ----

// What the change's child finds out about itself, from inside the alarm writer.
struct ChildProbe {
    bool ran = false;
    uid_t ids[3] = {1, 1, 1};
    gid_t gids[3] = {1, 1, 1};
    bool ownSession = false;
    int terminalErrno = 0;        // of opening /dev/tty
    int invokerStopErrno = 0;     // of the invoker's kill(child, SIGSTOP)
    int invokerReachCaller = -1;  // of the invoker's kill(caller, 0)
    bool tstpIgnored = false;

    static int Write(const char *, const char *text, void *context) noexcept {
        auto *probe = static_cast<ChildProbe *>(context);
        if (std::strcmp(text, "0\n") != 0 || probe->ran) return 0;
        probe->ran = true;
        (void)::getresuid(&probe->ids[0], &probe->ids[1], &probe->ids[2]);
        (void)::getresgid(&probe->gids[0], &probe->gids[1], &probe->gids[2]);
        probe->ownSession = ::getsid(0) == ::getpid();
        int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
        probe->terminalErrno = tty < 0 ? errno : 0;
        if (tty >= 0) ::close(tty);
        struct sigaction action {};
        probe->tstpIgnored = ::sigaction(SIGTSTP, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
        // The invoker, with everything it owns, tries to stop the change and to signal its caller.
        pid_t change = ::getpid(), caller = ::getppid();
        pid_t invoker = ::fork();
        if (invoker == 0) {
            if (!BecomeNobody()) ::_exit(1);
            probe->invokerStopErrno = ::kill(change, SIGSTOP) == 0 ? 0 : errno;
            probe->invokerReachCaller = ::kill(caller, 0);
            ::_exit(0);
        }
        if (invoker > 0) ::waitpid(invoker, nullptr, 0);
        return 0;
    }
};

TEST_F(PowerEventStoreTest, TheInvokerCanNeitherStopNorSignalTheChange) {
    Shared<ChildProbe> probe;
    config_.writeAlarm = ChildProbe::Write;
    config_.alarmContext = probe.get();
    // As the set-user-ID tool calls: real user the invoker, effective and saved user root, the
    // invoker's group.
    IOReturn status = InChild([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 0, 0) != 0) return kIOReturnError;
        return schedule(kNow + 100, kApp, "wake", kNow, 65534);
    });
    ASSERT_STATUS(kIOReturnSuccess, status);
    ASSERT_TRUE(probe->ran);
    EXPECT_EQ(std::vector<uid_t>(probe->ids, probe->ids + 3), (std::vector<uid_t>{0, 0, 0}));
    EXPECT_EQ(std::vector<gid_t>(probe->gids, probe->gids + 3), (std::vector<gid_t>{0, 0, 0}));
    EXPECT_TRUE(probe->ownSession);
    EXPECT_NE(probe->terminalErrno, 0) << "the change has a controlling terminal";
    EXPECT_TRUE(probe->tstpIgnored);
    EXPECT_EQ(probe->invokerStopErrno, EPERM) << std::strerror(probe->invokerStopErrno);
    EXPECT_EQ(probe->invokerReachCaller, 0) << "the probe is not the caller's invoker";
}

// Kills the caller of the change once the alarm is cleared, then sets the alarm file: a caller killed
// between clearing and setting must not leave the alarm unarmed.
int KillCallerAfterClearing(const char *path, const char *text, void *) noexcept {
    if (std::strcmp(text, "0\n") == 0) {
        pid_t caller = ::getppid();
        ::kill(caller, SIGKILL);
        // Wait until the caller is gone and this child has been handed to the reaper.
        for (int i = 0; i < 5000 && ::getppid() == caller; ++i) ::usleep(1000);
    }
    return WriteAlarmFile(path, text, nullptr);
}

TEST_F(PowerEventStoreTest, ACallerKilledMidChangeLeavesTheStoreChangedAndTheAlarmArmed) {
    Subreaper subreaper;
    ASSERT_TRUE(subreaper.ok());
    ASSERT_TRUE(WriteFile(alarm_, ""));
    config_.writeAlarm = KillCallerAfterClearing;
    pid_t caller = ::fork();
    if (caller == 0) ::_exit(schedule(kNow + 100) == kIOReturnSuccess ? 0 : 1);
    ASSERT_GT(caller, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    Subreaper::ReapAll();
    EXPECT_EQ(stored(), (std::vector<Event>{{kNow + 100, kApp, "wake"}}));
    EXPECT_EQ(ReadFile(alarm_), AlarmText(kNow + 100));
}

// Linux counts RLIMIT_NPROC over all of the real user's processes; the tool runs with a soft limit of
// 100 against its invoker. The capabilities that would override the limit are dropped, so only the
// raised soft limit lets the change's fork through.
TEST_F(PowerEventStoreTest, AnInvokerOverItsProcessLimitCanStillChange) {
    constexpr int kSleepers = 8;
    constexpr rlim_t kSoftLimit = 4;
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(30);  // gone even if this test never releases them
            ::close(release[1]);
            char byte;
            if (BecomeNobody()) (void)::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        sleepers.push_back(pid);
    }
    ::close(release[0]);
    auto ownedByInvoker = [&] {
        int count = 0;
        for (pid_t pid : sleepers) {
            struct stat info;
            if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == 65534) ++count;
        }
        return count;
    };
    for (int i = 0; i < 5000 && ownedByInvoker() < kSleepers; ++i) ::usleep(1000);

    IOReturn status = InChild([&] {
        struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct caps[2] = {};
        if (::syscall(SYS_capget, &header, caps) != 0) return kIOReturnError;
        for (int cap : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
            caps[cap / 32].effective &= ~(1u << (cap % 32));
            caps[cap / 32].permitted &= ~(1u << (cap % 32));
        }
        struct rlimit limit {};
        if (::syscall(SYS_capset, &header, caps) != 0 || ::getrlimit(RLIMIT_NPROC, &limit) != 0 ||
            limit.rlim_max <= kSleepers + 2) {
            return kIOReturnError;
        }
        limit.rlim_cur = kSoftLimit;
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setresuid(65534, 0, 0) != 0) return kIOReturnError;
        // The kernel now refuses this invoker a plain fork.
        pid_t plain = ::fork();
        if (plain == 0) ::_exit(0);
        if (plain > 0) {
            ::waitpid(plain, nullptr, 0);
            return kIOReturnError;
        }
        if (errno != EAGAIN) return kIOReturnError;
        IOReturn changed = schedule(kNow + 100, kApp, "wake", kNow, 65534);
        // The caller keeps its own limit.
        return ::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur == kSoftLimit ? changed
                                                                                      : kIOReturnError;
    });
    ::close(release[1]);
    for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
    EXPECT_STATUS(kIOReturnSuccess, status);
    EXPECT_EQ(stored(), (std::vector<Event>{{kNow + 100, kApp, "wake", 65534}}));
}

// ---- Owners ----

TEST_F(PowerEventStoreTest, EachUserCancelsOnlyItsOwnEventsAndRootAnyones) {
    constexpr uid_t kAnn = 1000, kBen = 1001, kCid = 1002;
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100, kApp, "wake", kNow, kAnn));
    // Another user's equal event is not "already there".
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100, kApp, "wake", kNow, kBen));
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100, kApp, "wake", kNow, kBen));
    EXPECT_EQ(stored(),
              (std::vector<Event>{{kNow + 100, kApp, "wake", kAnn}, {kNow + 100, kApp, "wake", kBen}}));
    EXPECT_EQ(copied(), stored());

    EXPECT_STATUS(kIOReturnNotFound, cancel(kNow + 100, kApp, "wake", kNow, kCid));
    EXPECT_STATUS(kIOReturnSuccess, cancel(kNow + 100, kApp, "wake", kNow, kBen));
    EXPECT_EQ(stored(), (std::vector<Event>{{kNow + 100, kApp, "wake", kAnn}}));
    EXPECT_STATUS(kIOReturnNotFound, cancel(kNow + 100, kApp, "wake", kNow, kBen));

    // Root removes the first equal event in store order, whoever owns it.
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100, kApp, "wake", kNow, kCid));
    EXPECT_STATUS(kIOReturnSuccess, cancel(kNow + 100, kApp, "wake", kNow, 0));
    EXPECT_EQ(stored(), (std::vector<Event>{{kNow + 100, kApp, "wake", kCid}}));
    EXPECT_STATUS(kIOReturnSuccess, cancel(kNow + 100, kApp, "wake", kNow, 0));
    EXPECT_EQ(stored(), std::vector<Event>{});
}

TEST_F(PowerEventStoreTest, EventsStoredWithoutAnOwnerAreRootsAndGetOneOnTheNextWrite) {
    writeStore(DocumentOf({{kNow + 100, "old", "wake", kNoOwner}, {kNow + 200, "old", "poweron", kNoOwner}}));
    EXPECT_EQ(copied(),
              (std::vector<Event>{{kNow + 100, "old", "wake", 0}, {kNow + 200, "old", "poweron", 0}}));
    EXPECT_STATUS(kIOReturnNotFound, cancel(kNow + 100, "old", "wake", kNow, 1000));
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 100, "old", "wake", kNow, 0));  // already there
    EXPECT_EQ(stored()->front().owner, kNoOwner) << "a call that changed nothing wrote the store";
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 300, "new", "wake", kNow, 1000));
    EXPECT_EQ(stored(), (std::vector<Event>{{kNow + 100, "old", "wake", 0},
                                            {kNow + 200, "old", "poweron", 0},
                                            {kNow + 300, "new", "wake", 1000}}));
}

TEST_F(PowerEventStoreTest, EachUserButRootHoldsAtMost64FutureEvents) {
    constexpr uid_t kFull = 1000;
    std::vector<Event> events = {{kNow - 10, "past", "wake", kFull}};
    for (int i = 0; i < 64; ++i) events.push_back({kNow + 1 + i, "e" + std::to_string(i), "wake", kFull});
    std::string document = DocumentOf(events);
    writeStore(document);
    EXPECT_STATUS(kIOReturnNoResources, schedule(kNow + 500, kApp, "wake", kNow, kFull));
    EXPECT_EQ(ReadFile(store_), document);
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 1, "e0", "wake", kNow, kFull));  // already there
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 500, kApp, "wake", kNow, 1001));
    for (int i = 0; i < 70; ++i)
        ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 600 + i, kApp, "wake", kNow, 0)) << i;
    // Past events do not count, and a cancel makes room.
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 500, kApp, "wake", kNow + 1, kFull));
    EXPECT_STATUS(kIOReturnNoResources, schedule(kNow + 501, kApp, "wake", kNow + 1, kFull));
    EXPECT_STATUS(kIOReturnSuccess, cancel(kNow + 2, "e1", "wake", kNow + 1, kFull));
    EXPECT_STATUS(kIOReturnSuccess, schedule(kNow + 501, kApp, "wake", kNow + 1, kFull));
}

// ---- Folder creation and mending ----

// A creation interrupted between mkdir and chown (as older code did it) left root:<group> 0700, which
// shuts every reader out; the next change mends it.
TEST_F(PowerEventStoreTest, AFolderLeftRootOwnedWithTheWrongGroupOrModeIsMendedByTheNextChange) {
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), 0, 65534), 0);
    auto readersCount = [&] {
        return AsNobody([&] {
            CFOwner events(CopyPowerEventsInStore(config_, kNow));
            return events.get() == nullptr ? -1 : static_cast<IOReturn>(CFArrayGetCount(events.get()));
        });
    };
    ASSERT_STATUS(kIOReturnSuccess, schedule(kNow + 100));
    struct stat info {};
    ASSERT_EQ(::lstat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(readersCount(), 1);

    // Reading mends nothing; a folder writable by group or others stays refused, not mended.
    ASSERT_EQ(::chmod(folder_.c_str(), 0750), 0);
    EXPECT_EQ(readersCount(), -1);
    ASSERT_EQ(::lstat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    ASSERT_EQ(::chmod(folder_.c_str(), 0770), 0);
    EXPECT_STATUS(kIOReturnNotPermitted, schedule(kNow + 200));
    ASSERT_EQ(::lstat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0770u);
}

}  // namespace
}  // namespace kestrin::iokit
