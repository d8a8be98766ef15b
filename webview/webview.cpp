/*
 * Implements the browser window on a platform handle, sending bound and dispatched functions
 * through a process-wide registry whose integer ids travel as the platform's opaque context
 * pointer. Dispatch stores the function and then hands its id to the platform; on the window
 * thread the callback removes it under the mutex and runs it outside. A binding keeps its adapter,
 * and the callback returns the adapter's JSON answer to the page with pw::Return. Destroy clears
 * the handle and sweeps the window's pending dispatches before destroying the platform window.
 */
#include "webview/webview.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "log/log.h"

namespace mirlot::webview {
namespace pw = platform::webview;

namespace {

// Keeps the owning window so that Destroy can sweep out only this window's pending entries.
struct Dispatched {
  pw::Handle window;
  std::function<void()> fn;
};

struct Bound {
  pw::Handle window;
  CallAdapter adapter;
};

// One registry for the process: the handles of dispatched functions and of
// bound functions come from one counter, under one mutex that is never held
// while a function runs.
struct Registry {
  std::mutex mu;
  std::uint64_t counter = 0;
  std::unordered_map<std::uint64_t, Dispatched> dispatch;
  std::unordered_map<std::uint64_t, Bound> bindings;  // never shrinks

  // The counter is not advanced after storing. The next Store into the same table skips the used
  // id, while the other table may get the same number, which each callback tolerates because it
  // searches only its own table. The counter never goes down, so freed dispatch ids are not
  // reissued.
  template <class Table, class Entry>
  std::uint64_t Store(Table& table, Entry entry) {
    while (table.count(counter)) ++counter;
    table.emplace(counter, std::move(entry));
    return counter;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

// The id is carried as an integer through the void* and never dereferenced; it round-trips through
// uintptr_t.
void* AsContext(std::uint64_t handle) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle)); }
std::uint64_t FromContext(void* context) { return reinterpret_cast<std::uintptr_t>(context); }

// An id that is no longer present, because Destroy swept it, is ignored. The function is moved out
// and erased under the lock, then run unlocked so it can call Dispatch or Bind itself.
void webviewDispatchCallback(void* context) {
  Registry& r = registry();
  std::function<void()> fn;
  {
    std::lock_guard lock(r.mu);
    auto it = r.dispatch.find(FromContext(context));
    if (it == r.dispatch.end()) return;
    fn = std::move(it->second.fn);
    r.dispatch.erase(it);
  }
  // Nothing may unwind into the window's main loop.
  try {
    if (fn) fn();
  } catch (const std::exception& e) {
    logging::Level(logging::Severity::Error, "dispatched function failed: %s", e.what());
  }
}

// The looked-up entry stays valid after unlocking because bindings are never erased and
// unordered_map rehashing does not move elements.
void webviewBindingCallback(const std::string& seq, const std::string& request, void* context) {
  Registry& r = registry();
  Bound* bound = nullptr;
  {
    std::lock_guard lock(r.mu);
    auto it = r.bindings.find(FromContext(context));
    if (it == r.bindings.end()) return;
    bound = &it->second;  // entries never move or go away
  }
  CallResult result = bound->adapter(seq, request);
  // Status 0 goes with the value's JSON and -1 with the error text as a JSON string. The replace
  // handler substitutes invalid UTF-8 instead of throwing; the plain dump of the value may throw,
  // which is caught below.
  int status = -1;
  std::string answer;
  if (result.error) {
    answer = Json(result.error.Text()).dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    try {
      answer = result.value.dump();
      status = 0;
    } catch (const std::exception& e) {
      answer = Json(e.what()).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  pw::Return(bound->window, seq, status, answer);
}

class BrowserWindow final : public WebView {
 public:
  explicit BrowserWindow(pw::Handle h) : handle_(h) {}
  ~BrowserWindow() override { Destroy(); }

  Error BindAdapter(const std::string& name, CallAdapter adapter) override {
    pw::Handle h = handle_;
    if (!h) return Error("window destroyed");
    Registry& r = registry();
    std::uint64_t id;
    {
      std::lock_guard lock(r.mu);
      id = r.Store(r.bindings, Bound{h, std::move(adapter)});
    }
    // Registered outside the lock; the registry entry exists before the platform can call back
    // with its id.
    pw::Bind(h, name, webviewBindingCallback, AsContext(id));
    return {};
  }

  void Destroy() override {
    pw::Handle h;
    {
      // Under the mutex, so that no Dispatch stores an entry after the sweep.
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      // Exchanging under the mutex means a second or racing Destroy reads 0 and returns, and no
      // Dispatch can store an entry for this handle after the sweep.
      h = handle_.exchange(0);
      if (!h) return;
      // The platform drops this window's pending dispatches; so do we.
      std::erase_if(r.dispatch, [h](const auto& e) { return e.second.window == h; });
    }
    pw::Destroy(h);
  }

  void Dispatch(std::function<void()> fn) override {
    Registry& r = registry();
    pw::Handle h;
    std::uint64_t id;
    {
      std::lock_guard lock(r.mu);
      h = handle_;
      // After Destroy the handle is 0 and the function is dropped without running.
      if (!h) return;
      id = r.Store(r.dispatch, Dispatched{h, std::move(fn)});
    }
    // Handed to the platform outside the lock, so the callback's own locking cannot deadlock
    // against this call.
    pw::Dispatch(h, webviewDispatchCallback, AsContext(id));
  }

  void Eval(const std::string& js) override { pw::Eval(handle_, js); }
  void Init(const std::string& js) override { pw::Init(handle_, js); }
  void Navigate(const std::string& url) override { pw::Navigate(handle_, url); }
  void Run() override { pw::Run(handle_); }
  void SetHtml(const std::string& html) override { pw::SetHtml(handle_, html); }
  void SetSize(int width, int height, Hint hint) override { pw::SetSize(handle_, width, height, hint); }
  void SetTitle(const std::string& title) override { pw::SetTitle(handle_, title); }
  void Terminate() override { pw::Terminate(handle_); }
  NativeWindow Window() override { return pw::Window(handle_); }

 private:
  std::atomic<pw::Handle> handle_;
};

}  // namespace

// The platform handle is created first; only on success does the wrapper take it.
Result<std::unique_ptr<WebView>> NewWindow(bool debug, NativeWindow parent, std::string data_folder) {
  Result<pw::Handle> h = pw::Create({debug, parent, std::move(data_folder)});
  if (!h) return h.error;
  return std::unique_ptr<WebView>(std::make_unique<BrowserWindow>(h.value));
}

}  // namespace mirlot::webview
