/*
 * Reads and writes the one JSON message of type "relay_data" without building a JSON tree.
 * ReadRelayFrame drives a Scanner over the text with one callback per object level, and the frame
 * it returns holds views into that text, which must therefore outlive it. Any deviation from the
 * expected shape gives nullopt, even where the text is valid JSON.
 */
#include "discovery/relay_frame.h"

#include <array>
#include <cstring>

namespace lorvane::discovery {
namespace {

constexpr std::array<bool, 256> kBase64 = [] {
  std::array<bool, 256> table{};
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : {'+', '/', '='}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7e).
// An empty id passes.
bool PlainId(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// Checks the alphabet only, not the length or where '=' stands.
bool Base64Text(std::string_view s) {
  for (char c : s) {
    if (!kBase64[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// A cursor over the text; every read fails softly by returning false.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Eat(char c) {
    skipSpace();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // A string without escapes (its contents are checked by the caller).
  bool String(std::string_view& out) {
    if (!Eat('"')) return false;
    const void* end = std::memchr(text_.data() + at_, '"', text_.size() - at_);
    if (end == nullptr) return false;
    const size_t close = static_cast<size_t>(static_cast<const char*>(end) - text_.data());
    out = text_.substr(at_, close - at_);
    // An escaped quote ends the search early, but leaves its backslash inside the view, so "a\"b"
    // is refused here rather than cut short.
    if (std::memchr(out.data(), '\\', out.size()) != nullptr) return false;
    at_ = close + 1;
    return true;
  }
  bool AtEnd() {
    skipSpace();
    return at_ == text_.size();
  }

  // An object of string members: calls `member(key)` for each, which reads the value.
  template <typename Member>
  bool Object(Member&& member) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    // After a comma another key is required, so a trailing comma fails.
    do {
      std::string_view key;
      if (!String(key) || !Eat(':') || !member(key)) return false;
    } while (Eat(','));
    return Eat('}');
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

std::optional<RelayFrame> ReadRelayFrame(std::string_view text) {
  Scanner in(text);
  RelayFrame frame;
  // Each flag records that its member was read. A repeated key then falls through to `return
  // false`, as an unknown one does, while the order of members stays free.
  bool type = false, payload = false, id = false, data = false;
  auto payload_member = [&](std::string_view key) {
    if (key == "sessionId" && !id) {
      return (id = in.String(frame.session_id)) && PlainId(frame.session_id);
    }
    if (key == "data" && !data) return (data = in.String(frame.data)) && Base64Text(frame.data);
    return false;
  };
  auto member = [&](std::string_view key) {
    if (key == "type" && !type) {
      std::string_view value;
      return (type = in.String(value)) && value == "relay_data";
    }
    if (key == "payload" && !payload) return payload = in.Object(payload_member);
    return false;
  };
  if (!in.Object(member) || !in.AtEnd() || !type || !payload || !id || !data) return std::nullopt;
  return frame;
}

// Inserts both values without escaping, so they must be free of quotes, backslashes and control
// characters. Session "s1" with data "QUJD" gives
// {"type":"relay_data","payload":{"sessionId":"s1","data":"QUJD"}}.
std::string RelayFrameText(std::string_view session_id, std::string_view data) {
  constexpr std::string_view kHead = R"({"type":"relay_data","payload":{"sessionId":")";
  constexpr std::string_view kMiddle = R"(","data":")";
  constexpr std::string_view kTail = R"("}})";
  std::string text;
  text.reserve(kHead.size() + session_id.size() + kMiddle.size() + data.size() + kTail.size());
  text.append(kHead).append(session_id).append(kMiddle).append(data).append(kTail);
  return text;
}

}  // namespace lorvane::discovery
