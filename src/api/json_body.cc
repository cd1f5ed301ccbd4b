/*
 * Parses a request body into a JSON object once and then reads typed members from it. Every getter
 * goes through find() and treats null like a missing member, so a false return means a wrong type
 * or an integer out of range.
 */
#include "api/json_body.h"

#include <limits>

#include "api/http.h"

namespace lorvane::api {

std::optional<JsonBody> JsonBody::Parse(std::string_view body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return JsonBody(std::move(value));
}

// The pointer refers into value_, so it is valid only as long as this object. An exact match wins
// even if a differently cased twin comes earlier.
const nlohmann::json* JsonBody::find(std::string_view key) const {
  auto exact = value_.find(std::string(key));
  if (exact != value_.end()) return &*exact;
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

bool JsonBody::GetString(std::string_view key, std::string* out, bool* present) const {
  const nlohmann::json* v = find(key);
  // Set before the type check, so a member of the wrong type still counts as present.
  if (present != nullptr) *present = v != nullptr && !v->is_null();
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool JsonBody::GetBool(std::string_view key, std::optional<bool>* out) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

bool JsonBody::GetInt(std::string_view key, std::optional<int64_t>* out) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return true;
  // This test must come first, because is_number_integer() is also true for unsigned values.
  // Without the range check, 9223372036854775808 would turn negative in the cast.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  *out = v->get<int64_t>();
  return true;
}

bool JsonBody::GetStringList(std::string_view key, std::vector<std::string>* out) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  // Collected in a local list so that a non-string item halfway through leaves the caller's list
  // untouched.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return false;
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return true;
}

}  // namespace lorvane::api
