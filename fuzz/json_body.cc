// Request bodies of the dashboard API: parsed, then read the way the handlers read them, by
// the names they ask for and by every member name the body itself holds.

#include "api/json_body.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using lorvane::api::JsonBody;

namespace {

void ReadAll(const JsonBody& body, std::string_view key) {
  std::string text;
  bool present = false;
  (void)body.GetString(key, &text, &present);
  std::optional<bool> flag;
  (void)body.GetBool(key, &flag);
  std::optional<int64_t> number;
  (void)body.GetInt(key, &number);
  std::vector<std::string> list;
  (void)body.GetStringList(key, &list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<JsonBody> body = JsonBody::Parse(input);
  if (!body) return 0;
  for (const char* key : {"path", "name", "password", "enabled", "maxConcurrentDownloads",
                          "devices", "folderId", "currentPassword", "newPassword"}) {
    ReadAll(*body, key);
  }
  // Member names as written and in upper case (matched without regard to case).
  nlohmann::json value = nlohmann::json::parse(input, nullptr, false);
  for (const auto& [key, member] : value.items()) {
    ReadAll(*body, key);
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ReadAll(*body, upper);
  }
  return 0;
}
