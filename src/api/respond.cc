/*
 * Builds the answers that the handlers share: JSON bodies, whose text comes from DumpJSON, and
 * plain-text errors.
 */
#include "api/respond.h"

#include <algorithm>
#include <vector>

namespace lorvane::api {

std::string DumpJSON(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpResponse RespondJSON(int status, const Json& value) {
  HttpResponse r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.body = DumpJSON(value);
  return r;
}

HttpResponse EncodeJSON(int status, const Json& value) {
  HttpResponse r = RespondJSON(status, value);
  r.body += '\n';
  return r;
}

HttpResponse HttpError(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

Json StatusObject(std::initializer_list<std::pair<std::string, std::string>> members) {
  std::vector<std::pair<std::string, std::string>> sorted(members);
  // Json keeps insertion order, so the sort has to come first. If a key appears twice, the larger
  // value is written last and wins.
  std::sort(sorted.begin(), sorted.end());
  Json out = Json::object();
  for (auto& [k, v] : sorted) out[k] = v;
  return out;
}

}  // namespace lorvane::api
