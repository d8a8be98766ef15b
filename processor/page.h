// The instance's own web page (processor/page/), built into the library.
#pragma once

#include <optional>
#include <string_view>

namespace mirlot::torvin {

/// The bytes of a page file by its name ("index.html", "page.js",
/// "page.css"), or nothing. Any thread.
std::optional<std::string_view> PageFile(std::string_view name);

}  // namespace mirlot::torvin
