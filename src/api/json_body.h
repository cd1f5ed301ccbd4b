#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::api {

// A request body decoded as a JSON object. Members are looked up by exact name first, then
// without regard to case; members the request record does not name are ignored. Each getter
// leaves its output alone when the member is absent or null, and returns false when the member
// has the wrong type (which callers answer as a decoding error).
class JsonBody {
 public:
  // Nullopt for an empty body, malformed JSON, or a value that is not an object.
  static std::optional<JsonBody> Parse(std::string_view body);

  bool GetString(std::string_view key, std::string* out, bool* present = nullptr) const;
  bool GetBool(std::string_view key, std::optional<bool>* out) const;
  // Integers only (no fractions), within the 64-bit signed range.
  bool GetInt(std::string_view key, std::optional<int64_t>* out) const;
  bool GetStringList(std::string_view key, std::vector<std::string>* out) const;

 private:
  explicit JsonBody(nlohmann::json value) : value_(std::move(value)) {}
  // The member, or null when absent.
  const nlohmann::json* find(std::string_view key) const;
  nlohmann::json value_;
};

}  // namespace lorvane::api
