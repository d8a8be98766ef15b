// The embedded browser window as the program uses it: the twelve window
// operations, functions bound into the page with their argument and result
// encoding, and the hand-over of work to the window thread.
//
// Threads: everything runs on the window thread (the thread that created the
// first window), except Dispatch, which any thread may call. Bound and
// dispatched functions run on the window thread, one at a time, and may
// themselves call Bind and Dispatch.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "platform/webview.h"

namespace mirlot::webview {

using Json = nlohmann::ordered_json;
using NativeWindow = platform::webview::NativeWindow;
using Hint = platform::webview::Hint;

/// What one page call gives back: the value that resolves the promise (null
/// when there is none) or the error whose text rejects it.
using CallResult = Result<Json>;

/// The call adapter of a bound function: decodes the request (the call's
/// arguments as one JSON array text), calls the function, encodes its result.
using CallAdapter = std::function<CallResult(const std::string& seq, const std::string& request)>;

/// Last parameter of a variadic bound function: takes every argument after
/// the fixed ones, each decoded as T.
template <class T>
struct Rest {
  std::vector<T> values;
};

/// Makes the call adapter of `f` (a function, function pointer, lambda or
/// other callable with one call signature). Parameters are decoded from the
/// array elements with nlohmann's rules; results:
///   void                                  -> null
///   Error                                 -> error if set, else null
///   T                                     -> T (an empty std::vector -> null)
///   std::pair<T, Error>, std::tuple<T, Error>, Result<T>
///                                         -> the error if set, else T
/// Records encode through their to_json(Json&, const Record&), field names as
/// keys in declaration order. Anything else does not compile, with the texts
/// "only functions can be bound", "function may only return a value or a
/// value+error", "second return value must be an error". The adapter never
/// throws: a request that is not a JSON array, a decoding failure and an
/// exception of `f` come back as the error with their text. `f` is copied.
template <class F>
CallAdapter MakeCallAdapter(F f);

/// The browser window.
class WebView {
 public:
  virtual ~WebView() = default;

  /// Makes `f` callable from every page as the global function `name`, which
  /// returns a promise (see MakeCallAdapter for the encoding). A call with
  /// the wrong number of arguments rejects with "function arguments mismatch";
  /// a decoding failure or an error result rejects with its text. Bindings
  /// stay for the life of the window.
  template <class F>
  Error Bind(const std::string& name, F f) {
    return BindAdapter(name, MakeCallAdapter(std::move(f)));
  }
  virtual Error BindAdapter(const std::string& name, CallAdapter adapter) = 0;

  /// Destroys the window and the browser; later dispatches are dropped, and
  /// ones still waiting never run. A second Destroy does nothing.
  virtual void Destroy() = 0;
  /// Runs `fn` later on the window thread. Any thread; never blocks.
  virtual void Dispatch(std::function<void()> fn) = 0;
  /// Runs a script in the current page; no result.
  virtual void Eval(const std::string& js) = 0;
  /// Registers a script that runs at the start of every page load, before
  /// the page's own scripts.
  virtual void Init(const std::string& js) = 0;
  virtual void Navigate(const std::string& url) = 0;
  /// Runs the window's message loop; returns after Terminate or when the
  /// window was closed.
  virtual void Run() = 0;
  virtual void SetHtml(const std::string& html) = 0;
  /// Device-independent pixels; hint None sets the size, Min / Max the limits,
  /// Fixed sets the size and makes the frame non-resizable.
  virtual void SetSize(int width, int height, Hint hint) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void Terminate() = 0;
  /// The native top-level window (for windowstools/); null once destroyed.
  virtual NativeWindow Window() = 0;
};

/// Creates the browser window on the calling thread, which becomes the window
/// thread. `parent` null: a top-level window of its own. The browser's data
/// folder is `data_folder`, or when empty the "WEBVIEW2_DATA_FOLDER"
/// environment value (under 260 characters), else the per-user configuration
/// folder joined with the program's file name. The window is shown at once.
/// Fails with "can not open display".
Result<std::unique_ptr<WebView>> NewWindow(bool debug, NativeWindow parent, std::string data_folder = {});

// ---------------------------------------------------------------------------
// Binding templates.

namespace detail {

template <class... A>
struct Params {};

template <class R, class... A>
struct SignatureOf {
  using result = R;
  using params = Params<std::decay_t<A>...>;
};

template <class F, class = void>
struct CallableTraits {
  static constexpr bool callable = false;
};
template <class R, class... A>
struct CallableTraits<R (*)(A...)> : SignatureOf<R, A...> {
  static constexpr bool callable = true;
};
template <class R, class... A>
struct CallableTraits<R(A...)> : CallableTraits<R (*)(A...)> {};
template <class M>
struct MemberCall;
template <class C, class R, class... A>
struct MemberCall<R (C::*)(A...)> : SignatureOf<R, A...> {};
template <class C, class R, class... A>
struct MemberCall<R (C::*)(A...) const> : SignatureOf<R, A...> {};
template <class C, class R, class... A>
struct MemberCall<R (C::*)(A...) noexcept> : SignatureOf<R, A...> {};
template <class C, class R, class... A>
struct MemberCall<R (C::*)(A...) const noexcept> : SignatureOf<R, A...> {};
template <class R, class... A>
struct CallableTraits<R (*)(A...) noexcept> : CallableTraits<R (*)(A...)> {};
template <class F>
struct CallableTraits<F, std::void_t<decltype(&F::operator())>> : MemberCall<decltype(&F::operator())> {
  static constexpr bool callable = true;
};

template <class T>
struct IsRest : std::false_type {};
template <class T>
struct IsRest<Rest<T>> : std::true_type {};
template <class... P>
struct LastIsRest : std::false_type {};
template <class P>
struct LastIsRest<P> : IsRest<P> {};
template <class P, class Q, class... R>
struct LastIsRest<P, Q, R...> : LastIsRest<Q, R...> {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

/// How many results a return type stands for, and how to split it.
template <class R>
struct Results {
  static constexpr std::size_t count = std::is_void_v<R> ? 0 : 1;
};
template <class A, class B>
struct Results<std::pair<A, B>> {
  static constexpr std::size_t count = 2;
  using second = B;
};
template <class... T>
struct Results<std::tuple<T...>> {
  static constexpr std::size_t count = sizeof...(T);
  using second = std::tuple_element_t<(sizeof...(T) > 1 ? 1 : 0), std::tuple<T...>>;
};
template <class T>
struct Results<Result<T>> {
  static constexpr std::size_t count = 2;
  using second = Error;
};

template <class T>
Json Encode(const T& value) {
  if constexpr (IsVector<T>::value) {
    if (value.empty()) return nullptr;  // a list that was never filled
  }
  return Json(value);
}

template <class R>
CallResult ToCallResult(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Error>) {
    if (r) return r;
    return Json(nullptr);
  } else if constexpr (Results<T>::count == 1) {
    return Encode(r);
  } else if constexpr (requires { r.value; r.error; }) {  // Result<T>
    if (r.error) return r.error;
    return Encode(r.value);
  } else {
    if (std::get<1>(r)) return std::get<1>(r);
    return Encode(std::get<0>(r));
  }
}

template <class Traits, class F, class... P>
CallResult Invoke(F& f, const Json& args, Params<P...>) {
  constexpr std::size_t n = sizeof...(P);
  constexpr bool variadic = LastIsRest<P...>::value;
  constexpr std::size_t fixed = variadic ? n - 1 : n;
  if (variadic ? args.size() < fixed : args.size() != fixed) return Error("function arguments mismatch");
  std::tuple<P...> values;
  std::size_t i = 0;
  auto decode = [&](auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (IsRest<V>::value) {
      for (; i < args.size(); ++i) v.values.push_back(args[i].template get<std::decay_t<decltype(v.values[0])>>());
    } else {
      v = args[i++].template get<V>();
    }
  };
  std::apply([&](auto&... v) { (decode(v), ...); }, values);
  using R = typename Traits::result;
  if constexpr (std::is_void_v<R>) {
    std::apply(f, std::move(values));
    return Json(nullptr);
  } else {
    return ToCallResult(std::apply(f, std::move(values)));
  }
}

}  // namespace detail

template <class F>
CallAdapter MakeCallAdapter(F f) {
  using Traits = detail::CallableTraits<std::decay_t<F>>;
  static_assert(Traits::callable, "only functions can be bound");
  if constexpr (Traits::callable) {
    using R = std::decay_t<typename Traits::result>;
    static_assert(detail::Results<R>::count <= 2, "function may only return a value or a value+error");
    if constexpr (detail::Results<R>::count == 2) {
      static_assert(std::is_same_v<typename detail::Results<R>::second, Error>,
                    "second return value must be an error");
    }
    return [f = std::move(f)](const std::string&, const std::string& request) mutable -> CallResult {
      try {
        Json args = Json::parse(request);
        if (!args.is_array()) return Error("request is not a JSON array");
        return detail::Invoke<Traits>(f, args, typename Traits::params{});
      } catch (const std::exception& e) {
        return Error(e.what());
      }
    };
  } else {
    return {};
  }
}

}  // namespace mirlot::webview
