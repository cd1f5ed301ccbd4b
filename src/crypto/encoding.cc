/*
 * Converts between bytes and padded base64 text. Encoding packs three bytes into a 24-bit number
 * and cuts it into four 6-bit symbols; decoding reverses this through a lookup table built at
 * compile time, and reports the position of the first input byte that breaks the format.
 */
#include "crypto/encoding.h"

#include <fmt/format.h>

#include <array>

#include "crypto/openssl_util.h"

namespace lorvane::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;
constexpr int kPad = -2;

// Maps each byte value to its 6-bit value or to a negative marker. Both markers are below zero, so
// a single `< 0` test catches padding and foreign bytes alike, while the distinct values let the
// decoder treat '=' separately.
constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> table{};
  for (int& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  table['='] = kPad;
  return table;
}
constexpr std::array<int, 256> kDecode = makeDecodeTable();

Error illegalAt(size_t offset) {
  return Error::Invalid(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero and their symbols become '='. The single byte 77 gives
    // 0x4D0000, whose first two symbols are 19 and 16, hence "TQ==".
    uint32_t n = uint32_t{data[i]} << 16;
    if (rest == 2) n |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t group = 0; group < text.size(); group += 4) {
    if (group + 4 > text.size()) {
      // A short last group: report the first byte that is not a valid symbol, or the end.
      for (size_t i = group; i < text.size(); ++i) {
        if (kDecode[static_cast<uint8_t>(text[i])] < 0) return illegalAt(i);
      }
      return illegalAt(text.size());
    }
    int v[4];
    int symbols = 4;
    for (int k = 0; k < 4; ++k) {
      size_t pos = group + k;
      v[k] = kDecode[static_cast<uint8_t>(text[pos])];
      if (v[k] == kInvalid) return illegalAt(pos);
      if (v[k] == kPad) {
        // Padding may fill only the last one or two places of the final group.
        bool last_group = group + 4 == text.size();
        // "TQ==" passes with k = 2, while "T===" is refused at byte 1 and "TQ=A" at byte 2.
        if (!last_group || k < 2 || (k == 2 && text[group + 3] != '=')) return illegalAt(pos);
        symbols = k;
        break;
      }
    }
    // After padding, v[2] and v[3] may be unset, so they are read only when `symbols` covers them.
    // Two symbols yield one byte, three yield two and four yield three.
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (symbols > 2 ? static_cast<uint32_t>(v[2]) << 6 : 0) |
                 (symbols > 3 ? static_cast<uint32_t>(v[3]) : 0);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (symbols > 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (symbols > 3) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace lorvane::crypto
