#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/http.h"

namespace lorvane::api {

using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 inside strings becomes U+FFFD instead of failing.
std::string DumpJSON(const Json& value);

// The server's own JSON answer: Content-Type "application/json", the given status, the compact
// encoding with no newline after it.
HttpResponse RespondJSON(int status, const Json& value);

// The answer of the handlers' streaming encoder: like RespondJSON, with a newline at the end.
HttpResponse EncodeJSON(int status, const Json& value);

// The plain-text error writer: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and the message followed by a newline.
HttpResponse HttpError(int status, std::string_view message);

// A JSON object of text members whose keys come out sorted ({"id":..,"status":..}).
Json StatusObject(std::initializer_list<std::pair<std::string, std::string>> members);

}  // namespace lorvane::api
