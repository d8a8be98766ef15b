// Window tools on a real window under a window manager: size, position and
// maximised reports, close to hide or to quit; process tools.
#include "windowstools/windowstools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/desktop.h"
#include "tests/support/support.h"
#include "webview/webview.h"

namespace mirlot::windowstools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixture that gives each test a fresh webview window whose size, position, maximise and
// minimize-on-close reports all arrive as short texts in events_, in arrival order. RunUntil
// drives the window's event loop until a predicate over those texts holds.
class WindowToolsTest : public ::testing::Test {
 protected:
  // The handlers turn each report into text: "size WxH", "pos X,Y" or "max N". Tests wait for
  // exact texts such as "size 640x480" and count prefixes such as "pos ".
  void SetUp() override {
    auto v = webview::NewWindow(false, nullptr, (data_.path() / "browser").string());
    ASSERT_TRUE(v) << v.error.Text();
    view_ = std::move(v.value);
    w_ = view_->Window();
    // Minimize-on-close starts off in every test, so closing quits unless a test turns it on.
    set_minimize_on_close(0);
    HandleWindowSizePos(
        w_, [this](int w, int h) { Note("size " + std::to_string(w) + "x" + std::to_string(h)); },
        [this](int x, int y) { Note("pos " + std::to_string(x) + "," + std::to_string(y)); },
        [this](int state) { Note("max " + std::to_string(state)); });
    // While minimize-on-close is on, closing runs this callback instead of quitting. It hides the
    // window, so the loop keeps running, and notes the close so RunUntil can stop on it.
    SetMinimizeOnCloseCallback([this] {
      HideWindow(w_);
      Note("minimize on close");
    });
    SetWindowIcon(w_);
  }

  void TearDown() override {
    // The procedure's state is process-wide: leave it as a new window finds it.
    if (view_ && view_->Window() && platform::desktop::IsMaximized(w_)) {
      RestoreWindow(w_);
      // Waits for the "max 0" report so the restore has been handled before the window is
      // destroyed. After the close test Window() is null and this step is skipped.
      RunUntil([this] { return Saw("max 0"); });
    }
    // The callback captures this, so it is cleared before the fixture goes away and cannot be
    // called into a destroyed fixture.
    SetMinimizeOnCloseCallback({});
  }

  // Records the event first and only then checks the predicate, so the predicate sees it. until_
  // is set only inside RunUntil; notes arriving at other times are just recorded.
  void Note(std::string event) {
    events_.push_back(std::move(event));
    if (until_ && until_()) view_->Terminate();
  }

  // Saw needs an exact match anywhere in events_. Count takes a prefix, so Count("pos ") counts
  // every position report.
  bool Saw(const std::string& event) const { return std::find(events_.begin(), events_.end(), event) != events_.end(); }
  long Count(const std::string& prefix) const {
    return std::count_if(events_.begin(), events_.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  }

  // Runs the window's loop until `done` holds after an event (or the
  // window's loop ends by itself), at most 20 s.
  bool RunUntil(std::function<bool()> done) {
    // If the predicate already holds, the loop is not entered at all, since no further event may
    // come to stop it.
    if (done()) return true;
    until_ = done;
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    // Watchdog: if the loop has not ended within 20 s, it posts Terminate through Dispatch rather
    // than calling it from this thread.
    std::thread dog([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 20s, [&] { return finished; })) view_->Dispatch([this] { view_->Terminate(); });
    });
    // Returns once Note's predicate check, the watchdog, or the window closing by itself ends the
    // loop.
    view_->Run();
    {
      // finished is set under the mutex before the notify. The watchdog either sees it in its wait
      // predicate or is woken by the notify, and then exits without terminating.
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
    dog.join();
    // Predicates capture the caller's locals by reference, so until_ is cleared before they go out
    // of scope.
    until_ = nullptr;
    // The predicate is checked again here, so a watchdog timeout or a self-ended loop returns
    // false unless the condition really held.
    return done();
  }

  // Places the window and waits until both its size and position are reported.
  void PlaceAndWait(int x, int y, int width, int height) {
    // Both reports must carry exactly the requested values. For example, (100, 120, 640, 480)
    // waits for "size 640x480" and "pos 100,120".
    SetWindowPosSize(w_, x, y, width, height);
    std::string size = "size " + std::to_string(width) + "x" + std::to_string(height);
    std::string pos = "pos " + std::to_string(x) + "," + std::to_string(y);
    ASSERT_TRUE(RunUntil([&] { return Saw(size) && Saw(pos); })) << testing::PrintToString(events_);
  }

  // Declared before view_, so it is destroyed after it: the browser profile directory outlives the
  // window that uses it.
  test::TempDir data_;
  std::unique_ptr<webview::WebView> view_;
  // Cached handle; it is not reset when the window is destroyed, so a gone window is detected
  // through view_->Window().
  Window w_ = nullptr;
  std::vector<std::string> events_;
  std::function<bool()> until_;
};

TEST_F(WindowToolsTest, PlacingReportsSizeAndPositionFrameIncluded) {
  PlaceAndWait(100, 120, 640, 480);
  // The reported size equals the outer frame's size, so the frame is included in it.
  auto frame = platform::desktop::Frame(w_);
  EXPECT_EQ(frame.width, 640);
  EXPECT_EQ(frame.height, 480);

  // Negative position: sized in place.
  events_.clear();
  SetWindowPosSize(w_, -1, -1, 1024, 800);
  ASSERT_TRUE(RunUntil([&] { return Saw("size 1024x800"); })) << testing::PrintToString(events_);
  // A resize alone, with -1 for the position, produces no position report. The frame stays at
  // 100,120.
  EXPECT_EQ(Count("pos "), 0) << testing::PrintToString(events_);
  frame = platform::desktop::Frame(w_);
  EXPECT_EQ(frame.x, 100);
  EXPECT_EQ(frame.y, 120);

  // Negative size: moved as it is.
  events_.clear();
  SetWindowPosSize(w_, 200, 220, -1, -1);
  ASSERT_TRUE(RunUntil([&] { return Saw("pos 200,220"); })) << testing::PrintToString(events_);
  // A move alone, with -1 for the size, produces no size report.
  EXPECT_EQ(Count("size "), 0) << testing::PrintToString(events_);
}

TEST_F(WindowToolsTest, PositionAtTheScreenEdgeIsNotReported) {
  PlaceAndWait(100, 120, 640, 480);
  events_.clear();
  SetWindowPosSize(w_, 0, 50, 600, 400);
  ASSERT_TRUE(RunUntil([&] { return Saw("size 600x400"); })) << testing::PrintToString(events_);
  SetWindowPosSize(w_, 30, 40, -1, -1);
  ASSERT_TRUE(RunUntil([&] { return Saw("pos 30,40"); })) << testing::PrintToString(events_);
  // Exactly one position report: the one for 30,40. Placing the window at x = 0 gave a size report
  // but no position.
  EXPECT_EQ(Count("pos "), 1) << testing::PrintToString(events_);
}

TEST_F(WindowToolsTest, MaximiseIsReportedOnceAndRestoreWithoutSize) {
  PlaceAndWait(100, 120, 640, 480);
  events_.clear();
  MaximizeWindow(w_);
  ASSERT_TRUE(RunUntil([&] { return Saw("max 1"); })) << testing::PrintToString(events_);
  // Moving and sizing while maximised reports nothing.
  SetWindowPosSize(w_, 300, 310, -1, -1);
  // A second maximise on an already maximised window must not add another "max 1"; the count below
  // checks this.
  MaximizeWindow(w_);
  RestoreWindow(w_);
  ASSERT_TRUE(RunUntil([&] { return Saw("max 0"); })) << testing::PrintToString(events_);
  EXPECT_EQ(Count("max 1"), 1) << testing::PrintToString(events_);
  EXPECT_EQ(Count("size "), 0) << testing::PrintToString(events_);
  // Position reports are counted only up to "max 0", so a report that comes after the restore is
  // allowed.
  auto at_restore = std::find(events_.begin(), events_.end(), "max 0");
  EXPECT_EQ(std::count_if(events_.begin(), at_restore, [](auto& e) { return e.starts_with("pos "); }), 0)
      << testing::PrintToString(events_);

  // The next change reports a size again.
  SetWindowPosSize(w_, -1, -1, 700, 500);
  ASSERT_TRUE(RunUntil([&] { return Saw("size 700x500"); })) << testing::PrintToString(events_);
}

TEST_F(WindowToolsTest, CloseHidesWhileMinimizeOnCloseIsOnAndQuitsOtherwise) {
  PlaceAndWait(100, 120, 640, 480);
  // From here on, CloseWindow goes through the callback set in SetUp instead of ending the loop.
  set_minimize_on_close(1);
  CloseWindow(w_);
  ASSERT_TRUE(RunUntil([&] { return Saw("minimize on close"); })) << testing::PrintToString(events_);
  EXPECT_NE(view_->Window(), nullptr);  // still there, only hidden

  // The window is shown and brought to the front again before the second close, which this time
  // quits.
  ShowWindow(w_);
  SetForegroundWindow(w_);
  set_minimize_on_close(0);
  CloseWindow(w_);
  // The loop ends by itself: the window is gone.
  ASSERT_TRUE(RunUntil([&] { return view_->Window() == nullptr; })) << testing::PrintToString(events_);
  // Only the first close went through the callback; the second one ended the loop.
  EXPECT_EQ(Count("minimize on close"), 1);
}

TEST_F(WindowToolsTest, HiddenWindowComesBackInItsPlace) {
  PlaceAndWait(100, 120, 640, 480);
  HideWindow(w_);
  ShowWindow(w_);
  // A change reported after the window is back shows where it came back.
  events_.clear();
  SetWindowPosSize(w_, -1, -1, 700, 500);
  ASSERT_TRUE(RunUntil([&] { return Saw("size 700x500"); })) << testing::PrintToString(events_);
  // After hiding and showing, the frame is still where it was placed.
  auto f = platform::desktop::Frame(w_);
  EXPECT_EQ(f.x, 100);
  EXPECT_EQ(f.y, 120);
}

TEST_F(WindowToolsTest, IconFromPngBytes) {
  std::string png = test::ReadFile(test::SourceDir() / "windowstools" / "icon.png");
  // Falsy means success: whole PNG bytes are accepted. A four-byte fragment with no image is
  // refused, and so is a null window.
  EXPECT_FALSE(platform::desktop::SetIconPng(w_, {png.begin(), png.end()}));
  EXPECT_TRUE(platform::desktop::SetIconPng(w_, {0x89, 'P', 'N', 'G'}));
  EXPECT_TRUE(platform::desktop::SetIconPng(nullptr, {png.begin(), png.end()}));
}

// Add_DACL_CurrentUser creates the folder, with parents as "nested/deeper" shows, and narrows its
// permissions to the owner. With read-only access the owner keeps execute, which a directory needs
// to be entered. On a plain file, or on a path below one, it returns an error.
TEST(PrivateFolder, GivesTheFolderToTheUserAlone) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::uint32_t mask;
    bool exists;
    fs::perms expected;
  };
  const Case cases[] = {
      {"new", GENERIC_READ | GENERIC_WRITE, false, fs::perms::owner_all},
      {"existing", GENERIC_READ | GENERIC_WRITE, true, fs::perms::owner_all},
      {"nested/deeper", GENERIC_ALL, false, fs::perms::owner_all},
      {"read only", GENERIC_READ, false, fs::perms::owner_read | fs::perms::owner_exec},
  };
  for (const Case& c : cases) {
    fs::path p = dir.path() / c.name;
    if (c.exists) {
      fs::create_directories(p);
      // The existing folder is opened to everyone first, so the check shows the call narrows
      // permissions that are already there, not only those of a new folder.
      fs::permissions(p, fs::perms::all);
    }
    EXPECT_FALSE(Add_DACL_CurrentUser(p.string(), c.mask)) << c.name;
    EXPECT_EQ(fs::status(p).permissions(), c.expected) << c.name;
  }
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_TRUE(Add_DACL_CurrentUser((dir.path() / "file").string(), GENERIC_READ | GENERIC_WRITE));
  EXPECT_TRUE(Add_DACL_CurrentUser((dir.path() / "file" / "below").string(), GENERIC_READ | GENERIC_WRITE));
}

// What a program started by Execute says about itself, through a FIFO (the
// read waits for the writer, so no polling).
std::string RunDetached(const fs::path& dir, const std::string& script) {
  fs::path fifo = dir / "answer";
  // The FIFO is made writable by all because the child may run as another user (see the elevation
  // test).
  auto made = test::RunProcess({"mkfifo", "-m", "0666", fifo.string()});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  // Execute does not wait for the child; the shell's redirection sends its output to the FIFO.
  Execute({"sh", "-c", script + " >" + fifo.string()});
  // Opening a FIFO for reading blocks until the child opens it for writing; getline then takes the
  // child's first line.
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(Execute, StartsDetachedInASessionOfItsOwn) {
  test::TempDir dir;
  // Fields 1 and 6 of /proc/PID/stat: the process and its session.
  std::string answer = RunDetached(dir.path(), "cut -d' ' -f1,6 /proc/$$/stat");
  auto blank = answer.find(' ');
  ASSERT_NE(blank, std::string::npos) << answer;
  // Inside sh -c, $$ is the shell's own PID. A PID equal to its session id means the process leads
  // a new session.
  EXPECT_EQ(answer.substr(0, blank), answer.substr(blank + 1)) << "not a session leader: " << answer;
}

// As root, the test reruns this binary, filtered to this test alone, with PKEXEC_UID=65534. The
// child is still elevated and takes the second branch, which checks that Execute runs its program
// as uid 65534.
TEST(Execute, DropsElevationToTheInvokingUser) {
  if (!platform::desktop::IsElevated()) GTEST_SKIP() << "needs root";
  if (!std::getenv("PKEXEC_UID")) {
    // In a child that looks started by pkexec for user "nobody".
    auto r = test::RunProcess({(test::TestBinDir() / "windowstools_test").string(),
                               "--gtest_filter=Execute.DropsElevationToTheInvokingUser"},
                              {"PKEXEC_UID=65534"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The child's output must show one passed test, so a child that skipped or did not match the
    // filter does not count.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  test::TempDir dir;
  // Others get execute on the directory so the uid-65534 program can reach the FIFO inside it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  EXPECT_EQ(RunDetached(dir.path(), "id -u"), "65534");
}

TEST(Execute, ArgumentWithZeroCharacterStartsNothing) {
  test::TempDir dir;
  fs::path marker = dir.path() / "ran";
  // The argument with an embedded NUL must stop the whole launch: the marker file is never
  // created.
  Execute({"sh", "-c", "touch " + marker.string(), std::string("a\0b", 3)});
  // A program started after it proves the first one would have run by then.
  std::string answer = RunDetached(dir.path(), "test -e " + marker.string() + " && echo ran || echo absent");
  EXPECT_EQ(answer, "absent");
}

}  // namespace
}  // namespace mirlot::windowstools
