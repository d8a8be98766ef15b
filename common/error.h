// Errors as values. An empty Error is success; a failed one carries the
// system's own short text ("can not load dynamic library", "failed", ...),
// which other modules and pages compare word for word.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace mirlot {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  /// True when this is a failure.
  explicit operator bool() const { return !text_.empty(); }
  bool Ok() const { return text_.empty(); }
  const std::string& Text() const { return text_; }

  friend bool operator==(const Error& e, std::string_view text) { return e.text_ == text; }

 private:
  std::string text_;
};

/// A value or the error that prevented it.
template <class T>
struct Result {
  T value{};
  Error error;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, like a return value
  Result(Error e) : error(std::move(e)) {}  // NOLINT
  explicit operator bool() const { return error.Ok(); }
};

}  // namespace mirlot
