// Bindings C++ cannot call: each must fail to compile with its own text
// (checked by bind_rejects.cmake).
#include <tuple>
#include <utility>

#include "webview/webview.h"

using namespace mirlot;

void Try(webview::WebView& view) {
  (void)view.Bind("value", 42);
  (void)view.Bind("three", [] { return std::tuple<int, int, Error>{}; });
  (void)view.Bind("pair", [] { return std::pair<int, int>{}; });
}
