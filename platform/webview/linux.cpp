// The browser window on GTK 3 + WebKitGTK 4.1.
//
// Bound functions: each name gets a script message handler with reply, so
// window.webkit.messageHandlers[name].postMessage() returns a promise that we
// settle from C++. A small page-side function under the bound name sends the
// arguments as a JSON array text and turns the reply text "[status,result]"
// into resolve or reject.
#include "platform/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "platform/paths.h"

namespace mirlot::platform::webview {
namespace {

struct View;

// Ties one bound name to its callback. Its address is the signal's user data, so it must stay in
// one place while connected, which the unique_ptr in View's map ensures.
struct Binding {
  View* window;
  BindingFn fn;
  void* context;
};

// A page call still waiting for Return. It holds one reference on the reply and one on its
// JavaScript context, and both are released either by Settle or by Destroy.
struct PendingCall {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

// All state of one window, owned by the registry. GTK signal handlers get its raw address, so it
// lives on the heap and is never moved.
struct View {
  GtkWidget* window = nullptr;  // null once GTK destroyed it
  bool owns_window = true;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* scripts = nullptr;
  GMainLoop* loop = nullptr;    // while Run runs
  bool quit_early = false;      // Terminate before Run
  std::map<std::string, std::unique_ptr<Binding>> bindings;
  // Calls not yet answered, keyed by the decimal seq string handed to the callback.
  std::unordered_map<std::string, PendingCall> calls;
  std::uint64_t next_seq = 1;
};

// Dispatch may come from any thread with any handle, so windows are found by
// number under this mutex; only the window thread adds and removes them.
std::mutex registry_mu;
// Owns every live View. Erasing an entry frees it, so a View pointer taken through Find must not
// be used after Destroy.
std::unordered_map<Handle, std::unique_ptr<View>> registry;
// Starts at 1 and only grows, under registry_mu, so 0 is never issued and numbers are not reused.
Handle next_handle = 1;

// Returns null for 0, stale or destroyed handles. Every public operation below treats null as "do
// nothing".
View* Find(Handle h) {
  std::lock_guard lock(registry_mu);
  auto it = registry.find(h);
  return it == registry.end() ? nullptr : it->second.get();
}

// Length of UTF-8 text in UTF-16 units, as the limit of the folder's name counts.
std::size_t Utf16Length(const std::string& text) {
  // Counts one unit per byte not of the form 10xxxxxx and one more for each four-byte lead: a
  // two-byte character gives 1, a four-byte character gives 2.
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;  // a character starts
    if (c >= 0xF0) ++n;           // beyond the basic plane: a surrogate pair
  }
  return n;
}

// Takes the explicit option first, then the environment value if it is short enough, then a folder
// under the config home named after the executable.
std::string DataFolder(const Options& options) {
  if (!options.data_folder.empty()) return options.data_folder;
  std::string env = GetEnv("WEBVIEW2_DATA_FOLDER");
  // 259 units plus the terminator make 260, which passes; 260 units fail and fall through to the
  // config home.
  if (!env.empty() && Utf16Length(env) + 1 <= 260) return env;  // with its terminator
  std::string exe = ExecutablePath();
  // rfind gives npos for a path without a slash, and npos + 1 wraps to 0, so the whole path
  // becomes the name.
  return ConfigHome() + "/" + exe.substr(exe.rfind('/') + 1);
}

// Quits a running loop, or records the request so that the next Run returns at once. This is what
// lets Terminate come before Run.
void Quit(View* w) {
  if (w->loop)
    g_main_loop_quit(w->loop);
  else
    w->quit_early = true;
}

// GTK has destroyed the window, by a close or with its parent. Clearing the pointers makes later
// calls skip the widgets, and Run is ended.
void OnDestroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<View*>(data);
  w->window = nullptr;
  w->view = nullptr;
  Quit(w);
}

// The page's JSON array text becomes the request ("[]" when it yields no string), and a fresh seq
// is recorded together with the retained reply. The user callback then runs synchronously and may
// call Return before this returns.
gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  View* w = b->window;
  char* text = jsc_value_to_string(value);
  std::string request = text ? text : "[]";
  g_free(text);
  std::string seq = std::to_string(w->next_seq++);
  // Both references are taken because the answer may come long after this handler has returned.
  w->calls[seq] = {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  b->fn(seq, request, b->context);
  // TRUE tells WebKit that the reply will be given later through the retained reply object.
  return TRUE;
}

// The caller must already have removed the call from View::calls, so that each call is settled
// only once.
void Settle(const PendingCall& call, const std::string& answer) {
  JSCValue* v = jsc_value_new_string(call.js, answer.c_str());
  webkit_script_message_reply_return_value(call.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(call.reply);
  g_object_unref(call.js);
}

// The name is JSON-encoded so that quotes or backslashes in it stay inside a string literal.
// Invalid UTF-8 is replaced rather than thrown on.
std::string PageFunction(const std::string& name) {
  std::string n = nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The wrapper sends its arguments as one JSON array text and reads the reply "[status,result]":
  // status 0 returns result, and any other status throws it, which rejects the promise.
  return Format(
      "(function(){var h=window.webkit.messageHandlers[%s];"
      "window[%s]=function(){return h.postMessage(JSON.stringify(Array.prototype.slice.call(arguments)))"
      ".then(function(r){var a=JSON.parse(r);if(a[0]===0)return a[1];throw a[1];});};})();",
      n.c_str(), n.c_str());
}

// Returning TRUE from "context-menu" suppresses the menu. It is connected only when debug is off.
gboolean NoContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

struct Pending {
  Handle h;
  DispatchFn fn;
  void* context;
};

// Runs on the default main context, which is the one the loop in Run iterates. G_SOURCE_REMOVE
// makes each item run only once.
gboolean RunPending(gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  // The handle is looked up again here, so work queued for a destroyed window is dropped; the
  // unique_ptr frees the item either way.
  if (Find(p->h)) p->fn(p->context);
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<Handle> Create(const Options& options) {
  static bool gtk_ready = false;
  // A failed init is retried on the next Create. Once it has succeeded, it is never repeated.
  if (!gtk_ready) gtk_ready = gtk_init_check(nullptr, nullptr);
  if (!gtk_ready) return Error("can not open display");

  auto w = std::make_unique<View>();
  std::string folder = DataFolder(options);
  // For example, the folder "/x/app" gives the cache "/x/app/cache".
  std::string cache = folder + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folder.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // Each window gets its own web context and data manager. Only the local references are dropped
  // once they have been handed on.
  g_object_unref(data);
  w->scripts = webkit_user_content_manager_new();
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         w->scripts, nullptr));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, options.debug);
  if (!options.debug) g_signal_connect(w->view, "context-menu", G_CALLBACK(NoContextMenu), nullptr);

  // With a parent, the view goes into that window, and Destroy later removes only the view, not
  // the window.
  w->owns_window = options.parent == nullptr;
  w->window = w->owns_window ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : GTK_WIDGET(options.parent);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // The View address is the handler's data, which is why Destroy disconnects by that address
  // before freeing it.
  g_signal_connect(w->window, "destroy", G_CALLBACK(OnDestroyed), w.get());
  gtk_widget_show_all(w->window);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));

  // Only the insert is locked; all the GTK work above runs on the window thread without the lock.
  std::lock_guard lock(registry_mu);
  Handle h = next_handle++;
  registry.emplace(h, std::move(w));
  return h;
}

// The View leaves the registry first, so Find and RunPending no longer reach it, and teardown runs
// outside the lock. An unknown or repeated handle returns early.
void Destroy(Handle h) {
  std::unique_ptr<View> w;
  {
    std::lock_guard lock(registry_mu);
    auto it = registry.find(h);
    if (it == registry.end()) return;
    w = std::move(it->second);
    registry.erase(it);
  }
  // Each waiting page promise gets an error reply, and the references taken in OnMessage are
  // released.
  for (auto& [seq, call] : w->calls) {
    webkit_script_message_reply_return_error_message(call.reply, "window destroyed");
    webkit_script_message_reply_unref(call.reply);
    g_object_unref(call.js);
  }
  // Disconnecting by each Binding's address keeps OnMessage from ever seeing a freed Binding.
  for (auto& [_, b] : w->bindings) g_signal_handlers_disconnect_by_data(w->scripts, b.get());
  if (w->window) {
    // Disconnecting first keeps OnDestroyed from writing into the View being freed.
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    if (w->owns_window)
      gtk_widget_destroy(w->window);
    else
      gtk_widget_destroy(GTK_WIDGET(w->view));
  }
  g_object_unref(w->scripts);
  // Destroy may be called from a callback while Run's loop is running; quitting the loop lets that
  // Run return.
  if (w->loop) g_main_loop_quit(w->loop);
  w->loop = nullptr;
}

// A Terminate that came earlier is consumed here, and Run then returns without looping.
void Run(Handle h) {
  View* w = Find(h);
  if (!w) return;
  if (w->quit_early) {
    w->quit_early = false;
    return;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  w->loop = loop;
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  // The View may have been destroyed during the loop, so it is looked up again instead of using w.
  if ((w = Find(h))) w->loop = nullptr;
}

void Terminate(Handle h) {
  if (View* w = Find(h)) Quit(w);
}

NativeWindow Window(Handle h) {
  auto* w = Find(h);
  return w ? w->window : nullptr;
}

void Navigate(Handle h, const std::string& url) {
  if (auto* w = Find(h); w && w->view) webkit_web_view_load_uri(w->view, url.c_str());
}

void SetHtml(Handle h, const std::string& html) {
  if (auto* w = Find(h); w && w->view) webkit_web_view_load_html(w->view, html.c_str(), nullptr);
}

void SetTitle(Handle h, const std::string& title) {
  if (auto* w = Find(h); w && w->window) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
}

void SetSize(Handle h, int width, int height, Hint hint) {
  auto* w = Find(h);
  if (!w || !w->window) return;
  GtkWindow* win = GTK_WINDOW(w->window);
  // Only Fixed makes the window non-resizable; any other hint makes it resizable again.
  gtk_window_set_resizable(win, hint != Hint::Fixed);
  switch (hint) {
    case Hint::None:
      gtk_window_resize(win, width, height);
      break;
    case Hint::Fixed:
      gtk_widget_set_size_request(w->window, width, height);
      break;
    case Hint::Min:
    case Hint::Max: {
      GdkGeometry g{};
      g.min_width = g.max_width = width;
      g.min_height = g.max_height = height;
      // Both bounds are filled, but only the matching flag is passed, so only that bound applies.
      gtk_window_set_geometry_hints(win, nullptr, &g, hint == Hint::Min ? GDK_HINT_MIN_SIZE : GDK_HINT_MAX_SIZE);
      break;
    }
  }
}

void Init(Handle h, const std::string& js) {
  auto* w = Find(h);
  if (!w) return;
  // Injected into the top frame only, at document start, on every later load. Scripts accumulate
  // and are never removed.
  WebKitUserScript* s = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->scripts, s);
  webkit_user_script_unref(s);
}

void Eval(Handle h, const std::string& js) {
  if (auto* w = Find(h); w && w->view)
    webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Bind(Handle h, const std::string& name, BindingFn fn, void* context) {
  auto* w = Find(h);
  if (!w) return;
  // Binding a name again only swaps the callback and its context; the handler, the signal and the
  // page script stay as they are.
  if (auto it = w->bindings.find(name); it != w->bindings.end()) {
    it->second->fn = fn;
    it->second->context = context;
    return;
  }
  auto b = std::make_unique<Binding>(Binding{w, fn, context});
  // The signal's detail selects only the messages sent to this name.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->scripts, name.c_str(), nullptr);
  std::string signal = "script-message-with-reply-received::" + name;
  g_signal_connect(w->scripts, signal.c_str(), G_CALLBACK(OnMessage), b.get());
  w->bindings.emplace(name, std::move(b));
  std::string js = PageFunction(name);
  // Init covers later loads, while Eval defines the function in the page already shown.
  Init(h, js);
  Eval(h, js);
}

void Return(Handle h, const std::string& seq, int status, const std::string& result) {
  auto* w = Find(h);
  if (!w) return;
  auto it = w->calls.find(seq);
  if (it == w->calls.end()) return;
  // The call is copied and erased before settling, so a second Return with the same seq finds
  // nothing.
  PendingCall call = it->second;
  w->calls.erase(it);
  // result is inserted as raw text. For example, Return(h,"3",1,"\"bad\"") sends [1,"bad"], and
  // the promise rejects with "bad".
  Settle(call, Format("[%d,%s]", status, result.c_str()));
}

// No lookup happens here, so even a stale handle queues an item, which RunPending then drops.
void Dispatch(Handle h, DispatchFn fn, void* context) {
  g_idle_add(RunPending, new Pending{h, fn, context});
}

}  // namespace mirlot::platform::webview
