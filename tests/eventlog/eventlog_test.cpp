/*
 * Tests the event log by writing records to a file with ReportEvent, a Writer or raw bytes, then
 * reading them back through an EventLog opened for one source. Readers go forward with GetNext or
 * backward with GetPrevious, and Notify pushes records to a callback on a watcher thread. Each
 * test gets its own file under a temporary directory; Write and Open wrap the writer and reader,
 * and Forward drains a reader. Inbox collects what a watcher delivers, under a mutex, so a test
 * can wait for a count. The viewer page, the default log path taken from the environment, and
 * whole-file replacement are checked as well.
 */
#include "eventlog/eventlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "platform/files.h"
#include "tests/support/support.h"

namespace mirlot::eventlog {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
namespace store = platform::eventlog;

// Sources must match exactly: the tests expect a change of case or an extra trailing blank to
// count as a different source.
constexpr std::string_view kSource = "TORVIN.QZ.asio";

class EventLogTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Members are initialized in order of declaration, so `dir` exists before `path` is built from
  // it; the MIRLOT subfolder is not made here.
  std::string path = (dir.path() / "MIRLOT" / "Application.evtlog").string();

  // ReportEvent returns an error that is empty on success. An ASSERT here only leaves this helper,
  // not the test. The default time is taken at each call.
  void Write(std::string_view source, std::string_view message, uint16_t type = kTypeInfo,
             Clock::time_point time = Clock::now()) {
    ASSERT_FALSE(ReportEvent(path, {source, type, message, time}));
  }
  // On failure the expectation is recorded and whatever pointer the result holds is returned, so
  // callers that dereference it can crash instead of failing cleanly.
  std::unique_ptr<EventLog> Open(std::string_view source = kSource) {
    auto log = EventLog::OpenLog(source, path);
    EXPECT_TRUE(log) << log.error.Text();
    return std::move(log.value);
  }
  // Reads until GetNext yields nothing. The reader keeps its position, so a later call returns
  // only records written after this one.
  static std::vector<std::string> Forward(EventLog& log) {
    std::vector<std::string> got;
    while (auto r = log.GetNext()) got.push_back(r->Msg);
    return got;
  }
};

// Collects what a watcher delivers and lets the test wait for a count.
struct Inbox {
  std::mutex mx;
  std::condition_variable cv;
  std::vector<EventRecord> got;

  // The lambda captures `this`, so the Inbox must outlive the watcher. Each record is appended
  // under `mx` and every waiter is woken.
  EventLog::Callback Callback() {
    return [this](const EventRecord& r) {
      std::lock_guard lock(mx);
      got.push_back(r);
      cv.notify_all();
    };
  }
  // Waits at most 10 s, then returns whatever has arrived. A timeout therefore shows up as a
  // shorter vector in the caller's EXPECT_EQ rather than as a hang.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mx);
    cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
    std::vector<std::string> msgs;
    for (const auto& r : got) msgs.push_back(r.Msg);
    return msgs;
  }
};

// Six writes, of which three are ours. They come back in write order with spaces, the newline and
// the UTF-8 bytes intact. Backward reading gives the same three newest first, each with its level
// name. A reader for the lower-case source sees only the one lower-case record.
TEST_F(EventLogTest, OnlyTheExactSourceIsDeliveredBothWays) {
  Write(kSource, "one", kTypeError);
  Write("Other Program", "foreign");
  Write("torvin.qz.asio", "case differs");
  Write(kSource, "  two\n", kTypeWarning);
  Write("TORVIN.QZ.asio ", "trailing blank differs");
  Write(kSource, "drei \xC3\xBC \xF0\x9F\x8E\xB5");

  auto log = Open();
  EXPECT_EQ(Forward(*log), (std::vector<std::string>{"one", "  two\n", "drei \xC3\xBC \xF0\x9F\x8E\xB5"}));
  EXPECT_FALSE(log->GetNext());

  auto back = Open();
  std::vector<std::string> got;
  while (auto r = back->GetPrevious()) got.push_back(r->Msg + "/" + std::string(LevelName(r->Level)));
  EXPECT_EQ(got, (std::vector<std::string>{"drei \xC3\xBC \xF0\x9F\x8E\xB5/INFO", "  two\n/WARNING", "one/ERROR"}));

  auto lower = Open("torvin.qz.asio");
  EXPECT_EQ(Forward(*lower), std::vector<std::string>{"case differs"});
}

// The reader is opened before any record exists. After reading "a" it resumes past it, so the
// later drain yields only "b" and "c".
TEST_F(EventLogTest, ReadingGoesOnAfterTheLastRecordRead) {
  auto log = Open();
  EXPECT_FALSE(log->GetNext());  // no file yet
  Write(kSource, "a");
  EXPECT_EQ(log->GetNext()->Msg, "a");
  EXPECT_FALSE(log->GetNext());
  Write(kSource, "b");
  Write(kSource, "c");
  EXPECT_EQ(Forward(*log), (std::vector<std::string>{"b", "c"}));
}

// Every fifth record (i % 5 == 0) goes to "Other", so 1200 of the 1500 are ours. Message lengths
// vary by up to 96 extra bytes, so records fall across buffer boundaries at varying offsets.
TEST_F(EventLogTest, ManyBlocksReadInOrderBothWays) {
  std::vector<std::string> written;
  for (int i = 0; i < 1500; ++i) {  // about five blocks of the reader's buffer, records of varied sizes
    written.push_back(Format("entry %d ", i) + std::string(static_cast<std::size_t>(i % 97), 'x'));
    ASSERT_FALSE(ReportEvent(path, {i % 5 ? kSource : "Other", kTypeInfo, written.back()}));
  }
  std::vector<std::string> ours;
  for (int i = 0; i < 1500; ++i) {
    if (i % 5) ours.push_back(written[static_cast<std::size_t>(i)]);
  }
  auto log = Open();
  EXPECT_EQ(Forward(*log), ours);
  auto back = Open();
  std::vector<std::string> got;
  while (auto r = back->GetPrevious()) got.push_back(r->Msg);
  std::reverse(got.begin(), got.end());
  EXPECT_EQ(got, ours);
}

TEST_F(EventLogTest, LevelsAndTheirNames) {
  const struct {
    uint16_t level;
    std::string_view name;
  } cases[] = {{1, "ERROR"}, {2, "WARNING"}, {4, "INFO"}, {8, "??"}, {16, "??"}, {0, "??"}, {3, "??"}};
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name) << c.level;

  Write(kSource, "audit", kTypeAuditSuccess);
  auto log = Open();
  const auto r = log->GetNext();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Level, 8);
  EXPECT_EQ(LevelName(r->Level), "??");
}

TEST_F(EventLogTest, OpenRefusesNamesTheLogCannotHold) {
  // The three-character view keeps the embedded NUL; both it and the empty name must be refused
  // with this exact text.
  for (std::string_view bad : {std::string_view(""), std::string_view("a\0b", 3)}) {
    const auto log = EventLog::OpenLog(bad, path);
    EXPECT_EQ(log.error, "Failed to open eventlog");
  }
}

TEST_F(EventLogTest, ARecordLargerThanTheBufferStopsSequentialReading) {
  Write(kSource, "before");
  // A record of 70,000 bytes in the classic layout (the writer never makes one).
  std::vector<uint8_t> big = EncodeRecord({kSource, kTypeInfo, "big"}, "host");
  const std::size_t size = 70000;
  big.insert(big.end() - 4, size - big.size(), 0);
  for (std::size_t at : {std::size_t{0}, size - 4}) {
    for (int i = 0; i < 4; ++i) big[at + i] = static_cast<uint8_t>(size >> (8 * i));
  }
  ASSERT_FALSE(store::Append(path, big));
  Write(kSource, "after");

  auto log = Open();
  // The forward reader returns "before" and then stays empty on every retry. The backward reader
  // returns "after" and then likewise stops at the big record.
  EXPECT_EQ(log->GetNext()->Msg, "before");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(log->GetNext()) << i;  // stuck at the big record
  auto back = Open();
  EXPECT_EQ(back->GetPrevious()->Msg, "after");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(back->GetPrevious()) << i;

  // The writer cuts a long message so that its record stays readable.
  std::string fresh = (dir.path() / "fresh.evtlog").string();
  // A 100,000-byte message must come back cut to more than 30,000 bytes and less than half the
  // reader's buffer.
  ASSERT_FALSE(ReportEvent(fresh, {kSource, kTypeInfo, std::string(100000, 'x')}));
  auto cut = EventLog::OpenLog(kSource, fresh);
  const auto r = cut.value->GetNext();
  ASSERT_TRUE(r);
  EXPECT_GT(r->Msg.size(), 30000u);
  EXPECT_LT(r->Msg.size(), kReadBufferSize / 2);
}

// Each write must leave the file at 8192 bytes or less. What survives must be a run of consecutive
// entries ending at 199. For example, if 50 remain, got[i] is "entry 150+i".
TEST_F(EventLogTest, TheCapDropsTheOldestRecords) {
  constexpr std::size_t kCap = 8192;
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(ReportEvent(path, {kSource, kTypeInfo, Format("entry %d", i)}, kCap));
    ASSERT_LE(std::filesystem::file_size(path), kCap);
  }
  auto log = Open();
  const auto got = Forward(*log);
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), 200u);
  EXPECT_EQ(got.back(), "entry 199");
  for (std::size_t i = 1; i < got.size(); ++i) {  // consecutive: only the oldest went
    EXPECT_EQ(got[i], Format("entry %d", 200 - got.size() + i));
  }
}

// Half of an encoded record is appended straight to the file after a whole one. The reader must
// skip the fragment, and the following report must still be read.
TEST_F(EventLogTest, HalfARecordLeftByADeadWriterIsCut) {
  Write(kSource, "whole");
  const std::vector<uint8_t> rec = EncodeRecord({kSource, kTypeInfo, "half"}, "host");
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size() / 2));
  }
  Write(kSource, "next");
  auto log = Open();
  EXPECT_EQ(Forward(*log), (std::vector<std::string>{"whole", "next"}));
}

// Four threads, each with its own Writer on the same path, report 50 records each. The reader must
// then find all 200 records whole.
TEST_F(EventLogTest, WritersInParallelAppendWholeRecords) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([this, w] {
      Writer writer(std::string(kSource), path);
      for (int i = 0; i < 50; ++i) EXPECT_FALSE(writer.Report(kTypeInfo, Format("w%d %d", w, i)));
    });
  }
  for (auto& t : writers) t.join();
  auto log = Open();
  EXPECT_EQ(Forward(*log).size(), 200u);
}

// Severities 1 and 2 become errors and 3 becomes a warning. 4, 5, 10 and 0 write nothing. The
// reader checks the written ones in order and then expects no further records.
TEST_F(EventLogTest, TheProgramsErrorAndWarnLinesBecomeEntries) {
  Writer writer(std::string(kSource), path);
  const struct {
    int severity;
    std::optional<uint16_t> type;
  } cases[] = {{1, kTypeError}, {2, kTypeError}, {3, kTypeWarning}, {4, {}}, {5, {}}, {10, {}}, {0, {}}};
  for (const auto& c : cases) writer.OnLogLine(c.severity, Format("severity %d", c.severity));
  auto log = Open();
  for (const auto& c : cases) {
    if (!c.type) continue;
    const auto r = log->GetNext();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Msg, Format("severity %d", c.severity));
    EXPECT_EQ(r->Level, *c.type);
  }
  EXPECT_FALSE(log->GetNext());
}

// Notify with a start 60 s back delivers the 30 s old entry only: the 2 min entry is too old and
// the "Other" entry is foreign. A second Notify on the same reader is refused. Once watching, even
// an entry dated an hour back is delivered. Close may be called twice.
TEST_F(EventLogTest, NotifyDeliversTheLastMinuteThenNewEntries) {
  const auto now = Clock::now();
  Write(kSource, "two minutes ago", kTypeInfo, now - 120s);
  Write(kSource, "thirty seconds ago", kTypeWarning, now - 30s);
  Write("Other", "foreign", kTypeInfo, now - 10s);

  auto log = Open();
  Inbox inbox;
  ASSERT_FALSE(log->Notify(now - 60s, inbox.Callback()));
  EXPECT_EQ(inbox.WaitFor(1), std::vector<std::string>{"thirty seconds ago"});
  EXPECT_EQ(log->Notify(now, inbox.Callback()), "Notify Change failed");  // one watcher per reader

  Write("Other", "foreign again");
  Write(kSource, "new", kTypeError, now - 3600s);  // no time filter once watching
  EXPECT_EQ(inbox.WaitFor(2), (std::vector<std::string>{"thirty seconds ago", "new"}));
  log->Close();
  log->Close();
  EXPECT_FALSE(log->GetNext());
}

// Both a cleared file and a deleted and recreated one must keep delivering new records to the same
// watcher.
TEST_F(EventLogTest, AClearedOrRecreatedLogKeepsBeingWatched) {
  Write(kSource, "old");
  auto log = Open();
  Inbox inbox;
  ASSERT_FALSE(log->Notify(Clock::now() - 60s, inbox.Callback()));
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);

  ASSERT_FALSE(store::Clear(path));
  Write(kSource, "after clear");
  EXPECT_EQ(inbox.WaitFor(2), (std::vector<std::string>{"old", "after clear"}));

  std::filesystem::remove(path);  // a new file restarts the numbering
  Write(kSource, "new file");
  EXPECT_EQ(inbox.WaitFor(3), (std::vector<std::string>{"old", "after clear", "new file"}));
}

// After Close, a new record reaches neither the inbox nor GetNext, and the reader cannot be
// watched again.
TEST_F(EventLogTest, CloseStopsAWatcherThatWaits) {
  auto log = Open();
  Inbox inbox;
  ASSERT_FALSE(log->Notify(Clock::now(), inbox.Callback()));
  log->Close();  // returns only once the watcher thread has ended
  Write(kSource, "after close");
  EXPECT_FALSE(log->GetNext());
  EXPECT_TRUE(inbox.got.empty());
  EXPECT_EQ(log->Notify(Clock::now(), inbox.Callback()), "Notify Change failed");
}

TEST_F(EventLogTest, NotifyFailsWhenTheLogCannotBeWatched) {
  // A regular file named "file" sits where the log's folder would be. OpenLog is still expected to
  // give a reader, but Notify must fail.
  const std::string blocked = (dir.path() / "file").string();
  std::filesystem::create_directories(dir.path());
  { std::ofstream(blocked) << "x"; }
  auto log = EventLog::OpenLog(kSource, blocked + "/Application.evtlog");
  EXPECT_EQ(log.value->Notify(Clock::now(), [](const EventRecord&) {}), "Notify Change failed");
}

// The page is written beside the log. It must escape <, >, & and the double quote, list the newest
// entry first, leave out other sources and show the level name in a table cell.
TEST_F(EventLogTest, TheViewerPageShowsTheProgramsEntriesEscaped) {
  Write(kSource, "first <b>&</b>", kTypeError);
  Write("Other", "foreign");
  Write(kSource, "second \"quoted\"", kTypeWarning);
  const auto page = WriteViewerPage(kSource, path);
  ASSERT_TRUE(page) << page.error.Text();
  EXPECT_EQ(std::filesystem::path(page.value).parent_path(), std::filesystem::path(path).parent_path());
  const std::string html = test::ReadFile(page.value);
  EXPECT_NE(html.find("first &lt;b&gt;&amp;&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(html.find("second &quot;quoted&quot;"), std::string::npos);
  EXPECT_LT(html.find("second"), html.find("first"));  // newest first
  EXPECT_EQ(html.find("foreign"), std::string::npos);
  EXPECT_NE(html.find("<td>ERROR</td>"), std::string::npos);
}

// Sets an environment variable for one scope (unset when `value` is null).
class ScopedEnv {
 public:
  // Remembers the old value only if the variable was set. The destructor restores it or unsets the
  // variable. `name_` is a borrowed pointer, so it must outlive the object; string literals are
  // used here.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An absolute XDG_STATE_HOME is used as is. A relative one and an unset one both fall back to
// $HOME/.local/state. XDG_CONFIG_HOME is set to show it plays no part.
TEST(DefaultLogPathTest, TheLogIsStateOfTheUser) {
  ScopedEnv config("XDG_CONFIG_HOME", "/elsewhere/config");
  ScopedEnv home("HOME", "/home/operator");
  const struct {
    const char* xdg_state;
    std::string want;
  } cases[] = {{"/var/state", "/var/state/MIRLOT/Application.evtlog"},
               {"relative", "/home/operator/.local/state/MIRLOT/Application.evtlog"},
               {nullptr, "/home/operator/.local/state/MIRLOT/Application.evtlog"}};
  for (const auto& c : cases) {
    ScopedEnv state("XDG_STATE_HOME", c.xdg_state);
    EXPECT_EQ(store::DefaultLogPath(), c.want) << (c.xdg_state ? c.xdg_state : "unset");
  }
}

// ReplaceFile returns an empty error on success and applies the given mode. Replacing a folder
// fails and must leave only settings.json and the folder behind, a count of 2.
TEST(ReplaceFileTest, ReplacesWholeOrLeavesTheOldFile) {
  test::TempDir dir;
  const std::string path = (dir.path() / "settings.json").string();
  ASSERT_FALSE(platform::ReplaceFile(path, "old", 0644));
  ASSERT_FALSE(platform::ReplaceFile(path, "new content", 0644));
  EXPECT_EQ(test::ReadFile(path), "new content");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  // A target that cannot be replaced (a folder) fails and leaves no temporary file.
  const std::string folder = (dir.path() / "folder").string();
  std::filesystem::create_directories(std::filesystem::path(folder) / "inside");
  EXPECT_TRUE(platform::ReplaceFile(folder, "x", 0644));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // Two copies of the program saving the same file at once: every save
  // publishes a whole file, the last one wins, nothing is left beside it.
  const std::string a(64 << 10, 'a'), b(48 << 10, 'b');
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(platform::ReplaceFile(path, b, 0644));
  });
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(platform::ReplaceFile(path, a, 0644));
    const std::string seen = test::ReadFile(path);
    EXPECT_TRUE(seen == a || seen == b) << seen.size();
  }
  other.join();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

}  // namespace
}  // namespace mirlot::eventlog
