/*
 * Tests the update checker. An Updater built from Options (endpoint, product, version and an
 * optional time limit) posts a JSON description of the program on CheckUpdate and hands back an
 * id. The outcome reaches the page as an OnUpdateSuccess, OnUpdateError or OnUpdateCancel script
 * through the Dispatch function, and reaches the application through the IUpdate callbacks.
 * CancelUpdate and CleanUpdate act on that id, and UpdateCancelMap is the store from ids to cancel
 * actions. FakeService is a loopback HTTP server on its own io thread whose answers each test
 * chooses; Recorder stands for the window and collects scripts and callbacks under a mutex.
 */
#include "window/update/update.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdlib>
#include <list>

namespace mirlot::window::update {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A small update service on 127.0.0.1: records each request and answers with
// the body `answer` gives for it, or never answers when it gives none.
class FakeService {
 public:
  using AnswerFn = std::function<std::optional<std::string>(const std::string& request)>;

  explicit FakeService(AnswerFn answer) : answer_(std::move(answer)) {
    setenv("no_proxy", "127.0.0.1", 1);  // a proxy from the environment must not take the test's requests
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port; Url reads the chosen one back from the acceptor.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    // The first accept is queued before the thread starts, so io_.run finds work and does not
    // return at once.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeService() {
    // Stopping the context abandons any connection still waiting for an answer. The sockets in
    // conns_ close only when the members are destroyed after the join.
    io_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/check"; }

  /// Waits until `n` requests have arrived and returns them.
  std::vector<std::string> WaitForRequests(std::size_t n) {
    std::unique_lock lock(mx_);
    // After 10 s it returns whatever has arrived, possibly fewer than n, so the caller's checks
    // fail instead of hanging.
    cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  // One accepted connection: in holds the bytes read so far, and out holds the answer, which must
  // stay alive until async_write completes.
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    asio::streambuf in;
    std::string out;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      // conns_ is a list, so the reference c captured by the read handler stays valid as more
      // connections are added; entries are never removed.
      auto& c = conns_.emplace_back(std::move(s));
      asio::async_read_until(c.socket, c.in, "\r\n\r\n", [this, &c](boost::system::error_code ec, std::size_t n) {
        if (!ec) readBody(c, n);
      });
      // Re-arms the accept for the next connection; an error ends the loop.
      accept();
    });
  }

  void readBody(Conn& c, std::size_t header_size) {
    // async_read_until can read past the blank line, so the header is only the first header_size
    // bytes, and part of the body may already be buffered.
    std::string head(asio::buffers_begin(c.in.data()), asio::buffers_begin(c.in.data()) + header_size);
    std::size_t length = 0;
    // Content-Length is found only with this exact spelling; without it the body is taken as
    // empty. The number starts 16 characters on, the length of the searched text.
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    // Only the missing part is read. With Content-Length 70 and 30 body bytes already buffered, 40
    // more are read; if all are there, zero.
    const std::size_t have = c.in.size() - header_size;
    asio::async_read(c.socket, c.in, asio::transfer_exactly(length > have ? length - have : 0),
                     [this, &c](boost::system::error_code ec, std::size_t) {
                       if (ec) return;
                       // The recorded request is the whole buffer, header and body together.
                       const std::string request(asio::buffers_begin(c.in.data()), asio::buffers_end(c.in.data()));
                       {
                         std::lock_guard lock(mx_);
                         requests_.push_back(request);
                       }
                       // Notifies after the lock is released, waking WaitForRequests.
                       cv_.notify_all();
                       const std::optional<std::string> body = answer_(request);
                       if (!body) return;  // keep the connection and say nothing
                       // Connection: close and an exact Content-Length tell the client where the
                       // answer ends.
                       c.out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n" + *body;
                       asio::async_write(c.socket, asio::buffer(c.out), [](boost::system::error_code, std::size_t) {});
                     });
  }

  AnswerFn answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::list<Conn> conns_;  // io thread only
  std::mutex mx_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The window's side: collects the dispatched scripts and the IUpdate calls.
class Recorder final : public IUpdate {
 public:
  // scripts gets every dispatched script and calls one entry per IUpdate callback. Only calls
  // drives cv, so WaitFor counts outcomes, not scripts.
  std::mutex mx;
  std::condition_variable cv;
  std::vector<std::string> scripts;
  std::vector<std::string> calls;
  std::optional<UpdateData> data;

  Updater::Dispatch Dispatch() {
    // Appends without notifying; WaitFor relies on the IUpdate callback the tests expect with each
    // script.
    return [this](std::string script) {
      std::lock_guard lock(mx);
      scripts.push_back(std::move(script));
    };
  }
  void OnUpdateCancel() override { note("cancel"); }
  void OnUpdateError() override { note("error"); }
  void OnUpdateSuccess(const UpdateData& d) override {
    std::lock_guard lock(mx);
    data = d;
    calls.push_back("success");
    cv.notify_all();
  }
  /// Waits for `n` outcomes; returns the scripts so far.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mx);
    // Gives up after 20 s and returns what is there, so a missing outcome shows as a failed
    // comparison instead of a hang.
    cv.wait_for(lock, 20s, [&] { return calls.size() >= n; });
    return scripts;
  }

 private:
  void note(const char* what) {
    std::lock_guard lock(mx);
    calls.push_back(what);
    cv.notify_all();
  }
};

// Options pointing at the fake service, with the product and version the request body is expected
// to carry.
Options For(const FakeService& service) { return {service.Url(), "TORVIN.QZ TESK", "1.3.18"}; }

TEST(UpdateTest, WithoutAnEndpointNothingIsSent) {
  Recorder rec;
  // With an empty endpoint, CheckUpdate still returns id 0 but with an error and no request.
  // Cancel reports kMissingEndpoint, clean succeeds, and no IUpdate callback runs.
  Updater updater({"", "TORVIN.QZ TESK", "1.3.18"}, rec.Dispatch(), &rec);
  const CheckStarted started = updater.CheckUpdate(true);
  EXPECT_EQ(started.id, 0u);
  EXPECT_EQ(started.error, "Unable to check for update.<br>Missing MIRLOT_UPDATE_INFO_SERVER");
  const CancelAnswer cancel = updater.CancelUpdate(0);
  EXPECT_FALSE(cancel.ok);
  EXPECT_EQ(cancel.error, kMissingEndpoint);
  EXPECT_TRUE(updater.CleanUpdate(0).ok);
  EXPECT_TRUE(rec.calls.empty());
}

TEST(UpdateTest, TheEndpointIsReadOnce) {
  // EndpointFromEnvironment keeps the first value it read, so changing the variable afterwards
  // does not change its answer.
  setenv("MIRLOT_UPDATE_INFO_SERVER", "http://127.0.0.1:1/first", 1);
  EXPECT_EQ(EndpointFromEnvironment(), "http://127.0.0.1:1/first");
  setenv("MIRLOT_UPDATE_INFO_SERVER", "http://127.0.0.1:1/second", 1);
  EXPECT_EQ(EndpointFromEnvironment(), "http://127.0.0.1:1/first");
  unsetenv("MIRLOT_UPDATE_INFO_SERVER");
}

TEST(UpdateTest, AVersionReachesThePageAndTheApplication) {
  // The answer names only version; the other fields must come out with defaults, and silentmode
  // with the true passed to CheckUpdate.
  FakeService service([](const std::string&) { return R"({"version":"2.0"})"; });
  Recorder rec;
  Updater updater(For(service), rec.Dispatch(), &rec);
  EXPECT_EQ(updater.CheckUpdate(true).id, 0u);
  const auto scripts = rec.WaitFor(1);
  EXPECT_EQ(scripts, std::vector<std::string>{
                         R"(OnUpdateSuccess({"version":"2.0","description":"","level":0,"wiki":"","download":"",)"
                         R"("silentmode":true});)"});
  EXPECT_EQ(rec.calls, std::vector<std::string>{"success"});
  EXPECT_EQ(rec.data, (UpdateData{"2.0", "", 0, "", "", true}));

  const std::string request = service.WaitForRequests(1).at(0);
  // The request must be a POST to the endpoint's path, with a JSON body naming product, version,
  // operating system and architecture.
  EXPECT_EQ(request.rfind("POST /check HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
            R"({"product":"TORVIN.QZ TESK","version":"1.3.18","os":"linux","arch":"amd64"})");

  EXPECT_EQ(updater.CheckUpdate(false).id, 1u);  // ids only grow
  // Waits for the second outcome so that check ends before the updater goes out of scope.
  rec.WaitFor(2);
}

TEST(UpdateTest, EachAnswerTakesItsPath) {
  // Missing fields take defaults and unknown ones are ignored. A body that is not JSON, is empty,
  // has a field of the wrong type or is not an object gives OnUpdateError. Escaped characters,
  // including a surrogate pair, come out as raw UTF-8 bytes. A body one byte over 1 MiB is
  // refused.
  const struct {
    std::string answer;
    std::string script_start;  // with a silent check
    std::string call;
  } cases[] = {
      {R"({"version":"2.1","description":"d","level":3,"wiki":"w","download":"x","silentmode":false})",
       R"(OnUpdateSuccess({"version":"2.1","description":"d","level":3,"wiki":"w","download":"x","silentmode":false});)",
       "success"},
      {R"({"version":"","other":[1]})",
       R"(OnUpdateSuccess({"version":"","description":"","level":0,"wiki":"","download":"","silentmode":true});)",
       "success"},
      {"this is not json", R"(OnUpdateError({"silentmode":true,"error":"[json.exception.parse_error)", "error"},
      {"", R"(OnUpdateError({"silentmode":true,"error":"empty answer from the update service"});)", "error"},
      {R"({"version":2})", R"(OnUpdateError({"silentmode":true,"error":"cannot decode \"version\")", "error"},
      {R"({"level":1.5})", R"(OnUpdateError({"silentmode":true,"error":"cannot decode \"level\")", "error"},
      {"[1,2]", R"(OnUpdateError({"silentmode":true,"error":"cannot decode the update answer)", "error"},
      {R"({"version":"\u00e9 \ud83c\udfb5"})", "OnUpdateSuccess({\"version\":\"\xC3\xA9 \xF0\x9F\x8E\xB5\"", "success"},
      {std::string((1 << 20) + 1, ' '), R"(OnUpdateError({"silentmode":true,"error":"update answer larger than 1 MiB"});)",
       "error"},
  };
  for (const auto& c : cases) {
    // Each case gets a new service and updater, so ids and recorded calls start empty.
    FakeService service([&](const std::string&) { return c.answer; });
    Recorder rec;
    Updater updater(For(service), rec.Dispatch(), &rec);
    updater.CheckUpdate(true);
    const auto scripts = rec.WaitFor(1);
    ASSERT_EQ(scripts.size(), 1u) << c.answer.substr(0, 80);
    EXPECT_EQ(scripts[0].substr(0, c.script_start.size()), c.script_start) << scripts[0].substr(0, 200);
    EXPECT_EQ(rec.calls, std::vector<std::string>{c.call}) << c.answer.substr(0, 80);
  }
}

TEST(UpdateTest, AServiceThatNeverAnswersRunsIntoTheLimit) {
  FakeService service([](const std::string&) { return std::nullopt; });
  Recorder rec;
  Options options = For(service);
  options.limit = 300ms;  // the program's limit is 10 s
  Updater updater(options, rec.Dispatch(), &rec);
  // A non-silent check: the error script must carry silentmode false and a message containing
  // "timed out".
  updater.CheckUpdate(false);
  const auto scripts = rec.WaitFor(1);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].rfind(R"(OnUpdateError({"silentmode":false,"error":")", 0), 0u) << scripts[0];
  EXPECT_NE(scripts[0].find("timed out"), std::string::npos) << scripts[0];
  EXPECT_EQ(rec.calls, std::vector<std::string>{"error"});
}

TEST(UpdateTest, CancelEndsAWaitingCheckAtOnce) {
  FakeService service([](const std::string&) { return std::nullopt; });
  Recorder rec;
  Updater updater(For(service), rec.Dispatch(), &rec);  // 10 s limit
  const uint64_t id = updater.CheckUpdate(false).id;
  service.WaitForRequests(1);  // the check now waits for the answer

  const auto before = std::chrono::steady_clock::now();
  // Cancelling must end the waiting check at once, so the cancel script arrives well within 5 s
  // although the limit is 10 s.
  const CancelAnswer cancel = updater.CancelUpdate(id);
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.error, "");
  EXPECT_EQ(rec.WaitFor(1), std::vector<std::string>{R"(OnUpdateCancel({"silentmode":false});)"});
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(rec.calls, std::vector<std::string>{"cancel"});

  EXPECT_TRUE(updater.CancelUpdate(id).ok);  // ended: nothing changes
  EXPECT_TRUE(updater.CleanUpdate(id).ok);
  // After CleanUpdate the id is forgotten: cancel then answers not ok with no error text.
  const CancelAnswer gone = updater.CancelUpdate(id);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "");
  EXPECT_FALSE(updater.CancelUpdate(77).ok);  // never handed out
  // The later cancels and the clean produce no further outcome.
  EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(UpdateTest, ClosingStopsRunningChecksSilently) {
  FakeService service([](const std::string&) { return std::nullopt; });
  Recorder rec;
  {
    // Leaving this scope destroys the updater while both checks wait for answers that never come;
    // no script or callback may follow.
    Updater updater(For(service), rec.Dispatch(), &rec);
    updater.CheckUpdate(true);
    updater.CheckUpdate(true);
    service.WaitForRequests(2);
  }
  EXPECT_TRUE(rec.scripts.empty());
  EXPECT_TRUE(rec.calls.empty());
}

TEST(UpdateTest, TheMapHandsOutGrowingIds) {
  UpdateCancelMap map;
  int cancelled = 0;
  // ContextWithCancel and Add share one id counter: the context gets 0 and the added function 1.
  const auto first = map.ContextWithCancel();
  EXPECT_EQ(first.id, 0u);
  EXPECT_EQ(map.Add([&] { ++cancelled; }), 1u);
  (*map.Get(1))();
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(first.context->Cancelled());
  (*map.Get(0))();
  EXPECT_TRUE(first.context->Cancelled());
  map.Remove(0);
  EXPECT_FALSE(map.Get(0));
  // Ids are not reused after Remove, so the next one is 2.
  EXPECT_EQ(map.ContextWithCancel().id, 2u);
}

}  // namespace
}  // namespace mirlot::window::update
