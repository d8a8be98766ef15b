/*
 * Runs log_child as a separate process and reads its real standard error, where the logging
 * writes. Bodies drops each line's time stamp and keeps "NAME  message" so lines compare as text.
 * The last three tests call the logging functions directly in this process instead.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/queue.h"
#include "log/writer.h"
#include "tests/support/support.h"

using namespace mirlot;
using namespace mirlot::logging;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// The child's path is put in front of the arguments as argv[0].
test::ProcessResult Child(std::vector<std::string> args) {
  args.insert(args.begin(), (test::TestBinDir() / "log_child").string());
  return test::RunProcess(args);
}

// Everything after the time stamp: "NAME  message".
std::vector<std::string> Bodies(const std::string& err) {
  // Matches a date, a time with milliseconds and one space, and captures the rest. A non-matching
  // line is reported by the EXPECT, and an empty body is pushed in its place.
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (.*)$)");
  std::vector<std::string> out;
  for (const auto& l : Lines(err)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, stamp)) << l;
    out.push_back(m[1]);
  }
  return out;
}

}  // namespace

TEST(Log, LineFormatAndFilteringByLevel) {
  struct Case {
    int level;
    std::vector<std::string> expected;
  };
  // Level 4 lets INFO and WARN through; level 7 adds VERB and VERB3; level 11 adds severity 11,
  // shown as NONE. Each invalid byte in the WARN line becomes one replacement character.
  const Case cases[] = {
      {4, {"INFO  info 1 one", "WARN  bad utf8 \xEF\xBF\xBD\xEF\xBF\xBD end", "INFO  end"}},
      {7,
       {"INFO  info 1 one", "VERB  verb true", "VERB3 Search DLL in /opt/x",
        "WARN  bad utf8 \xEF\xBF\xBD\xEF\xBF\xBD end", "INFO  end"}},
      // DEBUG never, severity 0 never, beyond the scale shows as NONE
      {11,
       {"INFO  info 1 one", "VERB  verb true", "VERB3 Search DLL in /opt/x", "NONE  beyond the scale",
        "WARN  bad utf8 \xEF\xBF\xBD\xEF\xBF\xBD end", "INFO  end"}},
  };
  for (const auto& c : cases) {
    auto r = Child({std::to_string(c.level), "lines"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Bodies(r.err), c.expected) << "level " << c.level;
    // Standard error is a pipe here, so no escape character may appear.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no colour codes when redirected";
  }
}

TEST(Log, ConcurrentThreadsWriteWholeLines) {
  auto r = Child({"4", "threads", "4", "2000"});
  ASSERT_EQ(r.exit_code, 0);
  // Captures the thread digit and the pad letter; the letter plus 299 repeats makes the
  // 300-character pad, so a line cut or mixed with another fails to match.
  const std::regex whole(R"(^\S+ \S+ INFO  T([0-3]) L\d+ ([a-d])\2{299}$)");
  auto lines = Lines(r.err);
  // 4 threads times 2000 lines plus the final "end" line, which the loop skips.
  ASSERT_EQ(lines.size(), 4u * 2000u + 1u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, whole)) << lines[i].substr(0, 80);
    // Thread t pads with 'a' + t, so digit and letter must agree, for example T2 with c.
    EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
  }
}

TEST(Log, LibraryMessagesGoThroughTheRegisteredLogger) {
  auto r = Child({"4", "library"});
  // At level 4 the severity 7 and 11 messages are filtered out. At both levels, messages before
  // registration and after unregistering never appear.
  EXPECT_EQ(Bodies(r.err), (std::vector<std::string>{"INFO  library says hello", "INFO  end"}));
  r = Child({"11", "library"});
  EXPECT_EQ(Bodies(r.err), (std::vector<std::string>{"INFO  library says hello", "VERB3 library verb3",
                                                      "NONE  library beyond the scale", "INFO  end"}));
}

TEST(Log, FatalWritesItsLineAndExitsWithOne) {
  auto r = Child({"4", "fatal"});
  // Fatal exits with 1 straight after its line, so "end" never appears.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Bodies(r.err),
            (std::vector<std::string>{"FATAL Failed to load mirlot.torvin.qz: can not load dynamic library"}));
}

TEST(Log, QueuedWriterDropsWhenFullAndKeepsOrder) {
  auto r = Child({"4", "queue"});
  ASSERT_EQ(r.exit_code, 0);
  int accepted = -1, dropped = -1, queued = 0, last = -1;
  bool ordered = true;
  for (const auto& body : Bodies(r.err)) {
    // Only the summary line has this form; every other body must be a queued record.
    if (std::sscanf(body.c_str(), "INFO  accepted %d dropped %d", &accepted, &dropped) == 2) continue;
    int n;
    ASSERT_EQ(std::sscanf(body.c_str(), "INFO  queued %d", &n), 1) << body;
    // Numbers must strictly increase, so drops may leave gaps but never reorder records.
    ordered = ordered && n > last;
    last = n;
    ++queued;
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(accepted + dropped, 5000);
  EXPECT_GT(dropped, 0) << "a burst larger than the ring must drop";
  EXPECT_EQ(queued, accepted) << "every accepted record is written, at the latest on exit";
}

TEST(Log, FilteredRecordIsNotFormatted) {
  struct Counting {
    int* n;
    // Counts each conversion into a string view, so a count of zero proves the filtered records
    // were never formatted.
    operator std::string_view() const {
      ++*n;
      return "x";
    }
  };
  SetupLogging("test", LevelForVerbosity(0));
  int conversions = 0;
  Level(Severity::Verb3, "Search DLL in %s", Counting{&conversions});
  Level(Severity::Debug, "%s", Counting{&conversions});
  EXPECT_EQ(conversions, 0);
}

TEST(Log, SeverityNames) {
  const std::pair<int, const char*> names[] = {{0, "NONE"},  {1, "FATAL"}, {2, "ERROR"}, {3, "WARN"},
                                               {4, "INFO"},  {5, "VERB"},  {6, "VERB2"}, {7, "VERB3"},
                                               {8, "VERB4"}, {9, "VERB5"}, {10, "DEBUG"}, {11, "NONE"},
                                               {-1, "NONE"}};
  // Values outside 1 to 10 on either side name themselves NONE.
  for (auto [sev, name] : names) EXPECT_EQ(SeverityName(sev), name) << sev;
  EXPECT_EQ(LevelForVerbosity(3), 7);
}

TEST(Log, LineSinkGetsOperatorLinesFromBothPaths) {
  SetupLogging("test", LevelForVerbosity(0));
  std::vector<std::pair<int, std::string>> got;
  // The sink is a plain function with a context pointer; a lambda without captures converts to it,
  // and got travels as the context.
  SetLineSink({[](void* ctx, int severity, std::string_view message) noexcept {
                 static_cast<decltype(got)*>(ctx)->emplace_back(severity, std::string(message));
               },
               &got});
  Level(Severity::Error, "disk %s", "full");
  Level(Severity::Info, "not for the sink");
  Enqueue(static_cast<int>(Severity::Warn), "queued warning");
  DrainQueue();
  SetLineSink({});
  Level(Severity::Error, "after removal");
  // Only Error (2) and the queued Warn (3) reach the sink. Info is not an operator line, and
  // nothing arrives after the sink is removed.
  const decltype(got) want = {{2, "disk full"}, {3, "queued warning"}};
  EXPECT_EQ(got, want);
}
