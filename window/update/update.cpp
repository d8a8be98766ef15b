/*
 * Asks an update service over HTTP for the Updater. CheckUpdate builds a JSON request (product,
 * version, "linux", architecture) and runs each check on its own thread. Post drives a curl multi
 * transfer whose wait the check's CancelContext can wake. The answer is decoded over defaults,
 * re-encoded and handed as an OnUpdateSuccess, OnUpdateError or OnUpdateCancel script to
 * dispatch_, and to the optional IUpdate. UpdateCancelMap gives each check an id whose cancel
 * function CancelUpdate runs; CleanUpdate drops the id. The destructor cancels and joins every
 * listed thread, and closing_ stops any delivery after that.
 */
#include "window/update/update.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/scope_guard.h"
#include "platform/paths.h"

namespace mirlot::window::update {
namespace {

using json = nlohmann::ordered_json;

#if defined(__x86_64__)
// Sent as "arch" in the request body.
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
#error "name this architecture for the update service"
#endif

// The answer so far; stops the transfer once it passes the cap.
struct Answer {
  std::string body;
  std::size_t cap;
  bool too_large = false;
};

std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t n = size * count;
  // With a cap of 1 MiB (1048576), a 1048000-byte body and a 1000-byte chunk: 1049000 > 1048576,
  // so too_large is set. Returning a count below n aborts the transfer.
  if (answer->body.size() + n > answer->cap) {
    answer->too_large = true;
    return 0;  // makes curl fail with a write error
  }
  answer->body.append(data, n);
  return n;
}

enum class Outcome { Answered, Failed, Cancelled };

// POSTs `body` to `options.endpoint` and reads the answer, until done, failed,
// past the time limit, or cancelled through `context` (which wakes the wait).
Outcome Post(const Options& options, const std::string& body, CancelContext& context, Answer& answer,
             std::string& error) {
  // The guard frees whatever was allocated on every return, including when only some of these
  // calls succeeded.
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  ScopeGuard release([&] {
    curl_slist_free_all(headers);
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  });
  if (!easy || !multi || !headers) {
    error = "out of memory";
    return Outcome::Failed;
  }
  char reason[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, options.endpoint.c_str());
  // The size is set before COPYPOSTFIELDS so that curl copies exactly body.size() bytes.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // The limit covers the whole transfer, redirects included.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
  // Keeps curl from using signals for its timeouts, since the transfer runs on a worker thread.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, reason);
  curl_multi_add_handle(multi, easy);

  // Cancel() calls this wake under the context's lock, so curl_multi_wakeup ends the current poll
  // at once instead of after up to 1000 ms.
  context.SetWake([multi] { curl_multi_wakeup(multi); });
  int running = 1;
  while (running > 0 && !context.Cancelled()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // SetWake takes the same lock, so once it returns no Cancel is still inside the old wake, and
  // the cleanup below cannot meet one.
  context.SetWake(nullptr);  // no wake-up may reach the handle once it is gone
  // Read after the loop, so a cancel that arrives just as the transfer ends still reports
  // Cancelled.
  const bool cancelled = context.Cancelled();
  // Stays CURLE_FAILED_INIT when no DONE message arrives, for example after a multi error broke
  // the loop.
  CURLcode code = CURLE_FAILED_INIT;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE) code = m->data.result;
  }
  curl_multi_remove_handle(multi, easy);
  if (cancelled) return Outcome::Cancelled;
  if (code == CURLE_OK) return Outcome::Answered;
  // Checked before reason so the error names the cap: 1048576 >> 20 gives "larger than 1 MiB". A
  // cap under 1 MiB prints 0.
  if (answer.too_large) {
    error = Format("update answer larger than %d MiB", answer.cap >> 20);
  } else {
    error = reason[0] ? reason : curl_easy_strerror(code);
  }
  return Outcome::Failed;
}

// Decodes the answer into `data`: keys it does not hold keep their values.
Error Decode(const std::string& body, UpdateData& data) {
  json j;
  try {
    j = json::parse(body);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  if (!j.is_object()) return Error(Format("cannot decode the update answer: %s is not an object", j.type_name()));
  for (const auto& [key, v] : j.items()) {
    // Null values keep the defaults already in data; unknown keys are skipped.
    if (v.is_null()) continue;
    std::string* text = key == "version" ? &data.Version : key == "description" ? &data.Description
                      : key == "wiki" ? &data.Wiki : key == "download" ? &data.Download : nullptr;
    const auto wrong = [&](std::string_view want) {
      return Error(Format("cannot decode %q of the update answer: %s is not %s", key, v.type_name(), want));
    };
    if (text) {
      if (!v.is_string()) return wrong("a string");
      *text = v.get<std::string>();
    } else if (key == "level") {
      // 2^63 is unsigned and above INT64_MAX, so it is rejected instead of turning negative in
      // get<int64_t>.
      if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
        return wrong("a 64-bit integer");
      }
      data.Level = v.get<int64_t>();
    } else if (key == "silentmode") {
      if (!v.is_boolean()) return wrong("a boolean");
      data.SilentMode = v.get<bool>();
    }
  }
  return {};
}

}  // namespace

Result<std::string> EncodeUpdateData(const UpdateData& data) {
  try {
    // Keys keep this order in the page's JSON. dump throws on strings that are not valid UTF-8,
    // and that becomes the error result.
    return json{{"version", data.Version},   {"description", data.Description}, {"level", data.Level},
                {"wiki", data.Wiki},         {"download", data.Download},       {"silentmode", data.SilentMode}}
        .dump();
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

// The wake runs under the lock, so SetWake cannot swap or clear wake_ during the call.
void CancelContext::Cancel() {
  std::lock_guard lock(mx_);
  cancelled_.store(true, std::memory_order_release);
  if (wake_) wake_();
}

void CancelContext::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mx_);
  wake_ = std::move(wake);
}

UpdateCancelMap::Started UpdateCancelMap::ContextWithCancel() {
  auto context = std::make_shared<CancelContext>();
  // The function holds the shared_ptr, so the context lives while the map entry or the thread's
  // copy exists.
  CancelFunc cancel = [context] { context->Cancel(); };
  std::unique_lock lock(mx);
  const uint64_t id = next_id++;
  items[id] = cancel;
  return {id, std::move(context), std::move(cancel)};
}

uint64_t UpdateCancelMap::Add(CancelFunc cancel) {
  std::unique_lock lock(mx);
  // Shares the counter with ContextWithCancel, so ids from the two never collide.
  items[next_id] = std::move(cancel);
  return next_id++;
}

std::optional<CancelFunc> UpdateCancelMap::Get(uint64_t id) {
  std::unique_lock lock(mx);
  const auto it = items.find(id);
  if (it == items.end()) return std::nullopt;
  // A copy is returned, so the caller runs it after the map's lock is released.
  return it->second;
}

void UpdateCancelMap::Remove(uint64_t id) {
  std::unique_lock lock(mx);
  items.erase(id);
}

const std::string& EndpointFromEnvironment() {
  // Read once per process; later changes to the environment are not seen.
  static const std::string endpoint = platform::GetEnv("MIRLOT_UPDATE_INFO_SERVER");
  return endpoint;
}

Updater::Updater(Options options, Dispatch dispatch, IUpdate* app)
    : options_(std::move(options)), dispatch_(std::move(dispatch)), app_(app) {
  static std::once_flag curl_ready;
  // curl's global setup runs once per process, on the first Updater.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Updater::~Updater() {
  closing_ = true;
  // Every check is cancelled before any join, so the threads wind down together instead of one
  // after another.
  for (auto& c : checks_) c->context->Cancel();
  for (auto& c : checks_) c->thread.join();
}

CheckStarted Updater::CheckUpdate(bool silent) {
  // Without an endpoint, the result is id 0 with kMissingEndpoint and no thread is started.
  if (options_.endpoint.empty()) return {0, kMissingEndpoint};
  std::string body;
  try {
    body = json{{"product", options_.product}, {"version", options_.version}, {"os", "linux"}, {"arch", kArch}}
               .dump();
  } catch (const json::exception& e) {
    return {0, e.what()};
  }
  // Removes finished checks. done is the thread's last store, so each join returns at once.
  std::erase_if(checks_, [](const std::unique_ptr<Check>& c) {
    if (c->done) c->thread.join();
    return c->done.load();
  });
  UpdateCancelMap::Started started = ucm_.ContextWithCancel();
  // Each Check is behind a unique_ptr, so the &c held by the thread stays valid when the vector
  // grows.
  auto& c = *checks_.emplace_back(std::make_unique<Check>());
  c.context = started.context;
  c.thread = std::thread([this, silent, body = std::move(body), &c, cancel = std::move(started.cancel)] {
    check(silent, body, *c.context);
    cancel();  // releases the context; the id stays until CleanUpdate
    c.done = true;
  });
  return {started.id, ""};
}

CancelAnswer Updater::CancelUpdate(uint64_t id) {
  if (options_.endpoint.empty()) return {false, kMissingEndpoint};
  const std::optional<CancelFunc> cancel = ucm_.Get(id);
  // An unknown or cleaned id gives false with an empty error.
  if (!cancel) return {false, ""};
  (*cancel)();
  return {true, ""};
}

CancelAnswer Updater::CleanUpdate(uint64_t id) {
  // An unknown id changes nothing; unlike the other two calls, this one does not check the
  // endpoint.
  ucm_.Remove(id);
  return {true, ""};
}

void Updater::check(bool silent, const std::string& body, CancelContext& context) {
  Answer answer{{}, options_.max_answer};
  std::string error;
  switch (Post(options_, body, context, answer, error)) {
    case Outcome::Cancelled: return cancelled(silent);
    case Outcome::Failed: return fail(silent, error);
    case Outcome::Answered: break;
  }
  if (answer.body.empty()) return fail(silent, "empty answer from the update service");
  UpdateData data;
  // Starts from the request's flag; a "silentmode" key in the answer overrides it.
  data.SilentMode = silent;
  if (Error e = Decode(answer.body, data)) return fail(silent, e.Text());
  const Result<std::string> encoded = EncodeUpdateData(data);
  if (!encoded) return fail(silent, encoded.error.Text());
  // A cancel that arrives while the answer is being decoded still reports a cancel, not a success.
  if (context.Cancelled()) return cancelled(silent);
  success(data, encoded.value);
}

void Updater::success(const UpdateData& data, const std::string& encoded) {
  // Once the destructor has begun, results are dropped instead of dispatched.
  if (closing_) return;
  dispatch_("OnUpdateSuccess(" + encoded + ");");
  if (app_) app_->OnUpdateSuccess(data);
}

void Updater::fail(bool silent, const std::string& text) {
  if (closing_) return;
  // The decoder's text may quote bytes of the answer: never fail on them here.
  const std::string note = json{{"silentmode", silent}, {"error", text}}.dump(-1, ' ', false,
                                                                                json::error_handler_t::replace);
  dispatch_("OnUpdateError(" + note + ");");
  if (app_) app_->OnUpdateError();
}

void Updater::cancelled(bool silent) {
  if (closing_) return;
  dispatch_("OnUpdateCancel(" + json{{"silentmode", silent}}.dump() + ");");
  if (app_) app_->OnUpdateCancel();
}

}  // namespace mirlot::window::update
