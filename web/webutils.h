// Web helpers: the in-memory file system unpacked from a ZIP image, and the
// static routes made from one of its directories. No network code here.
//
// Threads: a MemFS and a StaticRoutes table are built once and then only read,
// from any number of request threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mirlot::web {

/// One archive member.
struct MemFile {
  std::string data;
  uint32_t mode = 0777;
};

/// Archive members keyed by their path inside the archive ("static/js/ws.js");
/// directory entries are not kept. Iteration order is byte order of the paths,
/// which is also the walk order of SetupFiles.
using MemFS = std::map<std::string, MemFile, std::less<>>;

/// The members read so far and the first open or read error (empty on success).
struct Unzipped {
  MemFS fs;
  Error error;
};

/// Unpacks a ZIP image member by member in archive order. Any thread.
Unzipped Raw_Zip_to_fs(std::span<const std::byte> zip);

/// The program's own assets (assets/archive.h), unpacked at the first call and
/// kept for the life of the process; the image is not read again. Any thread.
Result<std::shared_ptr<const MemFS>> AssetFS();

/// SetupFiles options: bits of a flag word.
enum FileOption : unsigned {
  FilterRemoveHTML = 1u << 0,  // no route for files whose extension is exactly ".html"
};

/// A file served under a static route.
struct StaticFile {
  std::string member;       // its path in the file system
  std::string contentType;  // from its extension
};

/// Route path ("/js/ws.js") -> file. Routes come only from member names, so no
/// request path can reach anything else.
using StaticRoutes = std::map<std::string, StaticFile, std::less<>>;

/// Adds a GET/HEAD route for every file below `dir` of `fs` (one trailing "/"
/// of `dir` removed; the prefix "<dir>/" stripped from the route), skipping
/// what the options filter out. Fails only on an unusable member name.
Error SetupFiles(StaticRoutes& routes, const MemFS& fs, std::string_view dir, unsigned options);

/// The content type for a path's extension ("text/javascript; charset=utf-8"
/// for ".js"); "application/octet-stream" when unknown.
std::string ContentType(std::string_view path);

/// The cleaned absolute form of a slash-separated path: "." and ".." resolved,
/// repeated slashes folded, always starting with "/".
std::string CleanPath(std::string_view path);

}  // namespace mirlot::web
