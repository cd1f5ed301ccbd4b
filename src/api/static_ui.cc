/*
 * Answers dashboard requests from a file tree. ServeStatic checks the path, settles redirects and
 * looks up the name; a hit goes to ServeFile, which weighs If-None-Match, If-Range and Range in
 * that order, while a miss gets the index page. The small parsers report malformed values through
 * their results, so a bad Range header leads to the whole file rather than an error. No state is
 * kept between requests.
 */
#include "api/static_ui.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "api/respond.h"
#include "logger/logger.h"

namespace lorvane::api {
namespace {

// Compares whole path elements, so "a/../b" is caught while "a..b" passes. A backslash separates
// elements as well as a slash.
bool ContainsDotDot(std::string_view path) {
  size_t start = 0;
  // The bound includes path.size(): substr accepts that position and yields an empty last element,
  // and the next start then ends the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Strips spaces and tabs at both ends; a string made up of nothing else becomes empty.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// True when an If-None-Match list names `etag` (weak comparison) or is "*".
bool NoneMatchHits(std::string_view header, std::string_view etag) {
  size_t start = 0;
  while (start < header.size()) {
    size_t comma = header.find(',', start);
    // Without a further comma the length is npos minus start, which substr cuts down to the rest
    // of the header.
    std::string item = Trim(header.substr(start, comma - start));
    if (item == "*") return true;
    // Dropping the weak prefix from the list item is what makes the comparison weak: W/"x" matches
    // an etag of "x".
    if (item.starts_with("W/")) item.erase(0, 2);
    if (item == etag) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Accepts a string made entirely of decimal digits. Signs, spaces, trailing characters and values
// beyond 64 bits give false, so callers need no range check of their own.
bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// kNone means the range is ignored and the whole body is sent; kUnsatisfiable leads to a 416. The
// ByteRange is filled in for kSingle alone.
enum class RangeKind { kNone, kSingle, kUnsatisfiable };
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// Parses "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `size` bytes. Several ranges
// and malformed headers are answered with the whole body, as the protocol allows.
RangeKind ParseRange(std::string_view header, uint64_t size, ByteRange* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeKind::kNone;
  std::string ranges = Trim(header.substr(kPrefix.size()));
  if (ranges.find(',') != std::string::npos) return RangeKind::kNone;
  size_t dash = ranges.find('-');
  if (dash == std::string::npos) return RangeKind::kNone;
  std::string first = Trim(std::string_view(ranges).substr(0, dash));
  std::string last = Trim(std::string_view(ranges).substr(dash + 1));
  uint64_t a = 0, b = 0;
  // Suffix form, counted from the end: "bytes=-200" of 1000 bytes gives start 800, length 200. A
  // suffix longer than the body is cut to its size, so the start cannot wrap below zero.
  if (first.empty()) {
    if (!ParseUint(last, &b)) return RangeKind::kNone;
    if (b == 0 || size == 0) return RangeKind::kUnsatisfiable;
    b = std::min(b, size);
    *out = {size - b, b};
    return RangeKind::kSingle;
  }
  if (!ParseUint(first, &a)) return RangeKind::kNone;
  // This also catches an empty body, for which size - 1 below would wrap around.
  if (a >= size) return RangeKind::kUnsatisfiable;
  uint64_t end = size - 1;
  if (!last.empty()) {
    if (!ParseUint(last, &b) || b < a) return RangeKind::kNone;
    // An end past the body is cut to the last byte: "bytes=900-2000" of 1000 bytes gives start
    // 900, length 100.
    end = std::min(b, size - 1);
  }
  *out = {a, end - a + 1};
  return RangeKind::kSingle;
}

HttpResponse ServeFile(const FileTree::Entry& file, std::string_view name,
                       const HttpRequest& request) {
  HttpResponse r;
  std::string etag(file.etag);
  r.SetHeader("Accept-Ranges", "bytes");
  // Set before the conditional check so that a 304 carries the ETag too. An entry without an etag
  // gets neither the header nor the check.
  if (!etag.empty()) r.SetHeader("ETag", etag);
  if (!etag.empty() && request.HasHeader("If-None-Match") &&
      NoneMatchHits(request.Header("If-None-Match"), etag)) {
    r.status = 304;
    return r;
  }
  r.SetHeader("Content-Type", ContentTypeFor(name));
  // If-Range with a validator that no longer matches asks for the whole file.
  bool range_allowed = !request.HasHeader("If-Range") || Trim(request.Header("If-Range")) == etag;
  ByteRange range;
  RangeKind kind = range_allowed && request.HasHeader("Range")
                       ? ParseRange(request.Header("Range"), file.content.size(), &range)
                       : RangeKind::kNone;
  if (kind == RangeKind::kUnsatisfiable) {
    // Starts from a new response, leaving behind the headers collected in r; Content-Range tells
    // the client the real size.
    HttpResponse bad = HttpError(416, "invalid range: failed to overlap");
    bad.SetHeader("Content-Range", fmt::format("bytes */{}", file.content.size()));
    return bad;
  }
  if (kind == RangeKind::kSingle) {
    r.status = 206;
    // The last position is inclusive: start 0 and length 100 of 1000 bytes reads "bytes
    // 0-99/1000".
    r.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", range.start,
                                             range.start + range.length - 1, file.content.size()));
    r.body = std::string(file.content.substr(range.start, range.length));
    return r;
  }
  r.status = 200;
  r.body = std::string(file.content);
  return r;
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // The dot must come after the last slash, otherwise a directory such as "v1.2/readme" would lend
  // its dot to the file. In "app.js.map" the last dot counts, giving ".map".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

HttpResponse ServeStatic(const FileTree& tree, const HttpRequest& request) {
  std::string decoded_path = PercentDecode(request.path, false);
  // The check looks at the decoded path, so dots written as %2e count as well, and it comes before
  // any lookup in the tree.
  if (ContainsDotDot(decoded_path)) return HttpError(400, "invalid URL path");

  std::string raw = request.Param("*");
  std::string name = raw;
  if (name.starts_with("/")) name.erase(0, 1);
  // The root URL thus takes the ordinary file route and gets an ETag and range support, unlike the
  // fallback below.
  if (name.empty()) name = "index.html";
  logger::Info("STATIC", "Serving: %s (from URL param: %s)", name, raw);

  // Redirecting before the lookup gives the index page one URL. The relative target keeps any
  // prefix in front of it, and the query is carried over.
  if (decoded_path.ends_with("/index.html")) {
    HttpResponse r;
    r.status = 301;
    r.SetHeader("Location", request.query.empty() ? "./" : "./?" + request.query);
    return r;
  }
  // A directory entry is treated like a missing name and falls through to the index page.
  if (auto entry = tree.Open(name); entry && !entry->is_dir) {
    return ServeFile(*entry, name, request);
  }

  logger::Info("STATIC", "Fallback to index.html for path: %s", name);
  auto index = tree.Open("index.html");
  // Only a tree without a usable index page ends in 404.
  if (!index || index->is_dir) return HttpError(404, "404 page not found");
  HttpResponse r;
  r.status = 200;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  r.body = std::string(index->content);
  return r;
}

}  // namespace lorvane::api
