/*
 * Unpacks a ZIP image into an in-memory map from member path to contents, keeps the program's own
 * unpacked assets for the whole process, and turns one directory of such a map into static routes.
 * Raw_Zip_to_fs reads each non-directory member. AssetFS runs it once on the embedded archive and
 * shares the result. SetupFiles walks the members under a directory prefix, cleans each route with
 * CleanPath and picks its type with ContentType.
 */
#include "web/webutils.h"

#include <zip.h>

#include <mutex>
#include <vector>

#include "assets/archive.h"
#include "common/format.h"

namespace mirlot::web {
namespace {

// Copies the text out of an error record filled by a failed libzip call, then releases the record,
// so the caller must not use it again.
Error ZipError(zip_error_t* error) {
  Error e(std::string("zip: ") + zip_error_strerror(error));
  zip_error_fini(error);
  return e;
}

// Reads the archive's own last error; there is no separate record to release here.
Error ArchiveError(zip_t* archive) { return Error(std::string("zip: ") + zip_strerror(archive)); }

}  // namespace

Unzipped Raw_Zip_to_fs(std::span<const std::byte> zip) {
  Unzipped out;
  if (zip.empty()) {  // libzip reads no bytes as an archive without members
    out.error = Error("zip: not a valid zip file");
    return out;
  }
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0 libzip does not take ownership of the bytes, so `zip` has to outlive the archive;
  // it does, because the archive is discarded before returning.
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  if (!source) {
    out.error = ZipError(&error);
    return out;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // A failed open leaves the source owned here; only a successful zip_open_from_source hands it
    // to the archive.
    zip_source_free(source);
    out.error = ZipError(&error);
    return out;
  }
  // The record is finished once the open succeeds; later failures read the archive's error through
  // ArchiveError.
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // The loop stops at the first error, so members read before it stay in out.fs and the caller
  // gets a partial map together with the error.
  for (zip_int64_t i = 0; i < count && !out.error; ++i) {
    zip_stat_t st;
    zip_file_t* file = nullptr;
    if (zip_stat_index(archive, i, 0, &st) != 0 || !(file = zip_fopen_index(archive, i, 0))) {
      out.error = ArchiveError(archive);
      break;
    }
    std::string name = st.name;
    // The buffer is sized from the stat'd uncompressed size; any shorter read, or a negative
    // result, becomes the error.
    std::string data(st.size, '\0');
    const zip_int64_t n = zip_fread(file, data.data(), data.size());
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
      out.error = Error(std::string("zip: ") + zip_file_strerror(file));
    } else if (!name.empty() && name.back() != '/') {
      out.fs[name] = MemFile{std::move(data), 0777};
    }
    // Reached on both a good and a failed read, so the file is always closed.
    zip_fclose(file);
  }
  zip_discard(archive);  // also frees the source; nothing was written
  return out;
}

Result<std::shared_ptr<const MemFS>> AssetFS() {
  // call_once makes the first caller unpack while concurrent callers wait; the outcome, map or
  // error, is then kept for good, and an error is never retried.
  static std::once_flag once;
  static Result<std::shared_ptr<const MemFS>> kept;
  std::call_once(once, [] {
    Unzipped u = Raw_Zip_to_fs(assets::AssetArchive());
    if (u.error) {
      kept = u.error;
    } else {
      kept = std::make_shared<const MemFS>(std::move(u.fs));
    }
  });
  // Callers share one immutable map through the shared_ptr to const.
  return kept;
}

// Example: "a//b/./../c" gives parts a, b; ".." pops b; then c, so "/a/c". A ".." at the top is
// dropped ("/../x" gives "/x"), and an empty input gives "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Using <= lets the last segment, or the whole string when it has no slash, be handled; i
  // becomes size + 1 and ends the loop. A trailing "/" yields an empty part, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string ContentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Only the last path segment is searched for a dot, so "dir.v2/README" has no extension and
  // falls through to the default.
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    // ASCII lowercasing: "A.JS" matches ".js"; "x.tar.gz" gives ".gz", which is not in the table.
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return "application/octet-stream";
}

Error SetupFiles(StaticRoutes& routes, const MemFS& fs, std::string_view dir, unsigned options) {
  // Example: dir "static/" becomes "static", prefix "static/", and member "static/js/ws.js"
  // becomes route "/js/ws.js". An empty dir gives prefix "/", matching only names that start with
  // "/".
  if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  const std::string prefix = std::string(dir) + "/";
  // The map is sorted bytewise, so all names with the prefix are contiguous from lower_bound and
  // the walk can stop at the first that lacks it.
  for (auto it = fs.lower_bound(prefix); it != fs.end() && it->first.starts_with(prefix); ++it) {
    const std::string& name = it->first;
    const size_t slash = name.rfind('/');
    const std::string_view base = std::string_view(name).substr(slash + 1);
    const size_t dot = base.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
    // Compares the exact lowercase extension, so ".HTML" and ".htm" files still get routes.
    if ((options & FilterRemoveHTML) && ext == ".html") continue;
    // Returning here keeps the routes already added by earlier members in `routes`.
    if (name.find('\0') != std::string::npos) return Error(Format("invalid file name %q", name));
    // Members that clean to the same route, such as "static/a/../b" and "static/b", overwrite one
    // another, and the later one in map order wins; the type comes from the full member name.
    routes[CleanPath("/" + name.substr(prefix.size()))] = StaticFile{name, ContentType(name)};
  }
  return {};
}

}  // namespace mirlot::web
