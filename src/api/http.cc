/*
 * Splits raw query strings, looks up headers by name and formats the request log line. Query text
 * is cut at '&' and '=' while still encoded and only then decoded piece by piece, so an escaped
 * separator inside a value cannot split a pair. QueryValue and QueryWithout both rely on the same
 * pair walker for that order. Headers stay in a vector that is searched front to back, which makes
 * the first match win.
 */
#include "api/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/time_format.h"

namespace lorvane::api {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Maps ASCII letters only and ignores the locale, so the bytes of UTF-8 text pass through
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls `each(key_raw, value_raw, whole_pair)` for every '&'-separated pair.
template <typename Fn>
void ForEachPair(std::string_view raw, Fn each) {
  // Empty pairs in the middle are reported, a trailing '&' adds none: "a=1&&b" gives ("a","1"),
  // ("","") and ("b",""). Only the first '=' divides, so "a=b=c" has the value "b=c".
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    each(key, value, pair);
  }
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text; for "%4" this test fails and the '%' is copied as it
    // stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Steps over the two digits, the loop itself over the '%'. Output is not scanned again, so
        // "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  std::optional<std::string> found;
  ForEachPair(raw_query, [&](std::string_view k, std::string_view v, std::string_view) {
    if (!found && PercentDecode(k, true) == key) found = PercentDecode(v, true);
  });
  return found;
}

std::string QueryWithout(std::string_view raw_query, std::string_view key) {
  std::string out;
  ForEachPair(raw_query, [&](std::string_view k, std::string_view, std::string_view pair) {
    // The name is compared decoded, so "%74oken=x" is dropped as well when the key is "token".
    // Pairs that stay are copied still encoded.
    if (PercentDecode(k, true) == key) return;
    if (!out.empty()) out += '&';
    out += pair;
  });
  return out;
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

std::string HttpRequest::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

std::string RequestLogLine(const HttpRequest& r, int status, size_t body_size, double duration_ms) {
  std::string query = QueryWithout(r.query, "token");
  std::string uri = r.path + (query.empty() ? "" : "?" + query);
  return fmt::format("{} \"{} http://{}{} HTTP/{}.{}\" from {}:{} - {} {}B in {:.3f}ms",
                     core::FormatDiagnosticTime(std::chrono::system_clock::now()),
                     r.method.empty() ? "-" : r.method, r.Header("Host"), uri, r.version / 10,
                     r.version % 10, r.remote_ip, r.remote_port, status, body_size, duration_ms);
}

void HttpResponse::SetHeader(std::string_view name, std::string value) {
  // Erasing before appending leaves exactly one header of this name, now last in the list.
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

}  // namespace lorvane::api
