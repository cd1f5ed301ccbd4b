#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane::api {

// Header names compare without regard to ASCII case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Decodes %XX escapes; with `plus_is_space` (query strings) '+' becomes a blank. Malformed
// escapes are kept as they are.
std::string PercentDecode(std::string_view text, bool plus_is_space);

// The value of the first `key` of a raw query string ("a=1&token=x"), decoded; nullopt when the
// key is absent.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

// The raw query without any `key` parameter, for logging a URI without its credential.
std::string QueryWithout(std::string_view raw_query, std::string_view key);

// One HTTP request as handlers see it: the server has read it whole (the body within its limit).
struct HttpRequest {
  std::string method;  // as sent ("GET", "PATCH", ...)
  std::string target;  // request URI as sent
  std::string path;    // target before '?', not decoded
  std::string query;   // target after '?', not decoded
  int version = 11;    // 11 for HTTP/1.1, 10 for HTTP/1.0
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_ip;  // the peer's address ("127.0.0.1", "::1", "192.168.1.5")
  unsigned short remote_port = 0;
  // Set by the router: path parameters by name, decoded, and the remainder matched by "/*".
  std::map<std::string, std::string> params;

  // First header of that name, or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Param(std::string_view name) const;
  std::optional<std::string> Query(std::string_view key) const { return QueryValue(query, key); }
};

// One line of the request log: time, method, URI, protocol, client, status, size and duration.
// The `token` query parameter is a credential and is left out of the URI.
std::string RequestLogLine(const HttpRequest& request, int status, size_t body_size,
                           double duration_ms);

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of that name.
  void SetHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
};

}  // namespace lorvane::api
