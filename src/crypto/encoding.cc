#include "crypto/encoding.h"

#include <fmt/format.h>

#include <array>

#include "crypto/openssl_util.h"

namespace lorvane::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;
constexpr int kPad = -2;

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

void initSha256(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) DieOnOpenSslFailure("sha256 init");
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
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
        if (!last_group || k < 2 || (k == 2 && text[group + 3] != '=')) return illegalAt(pos);
        symbols = k;
        break;
      }
    }
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (symbols > 2 ? static_cast<uint32_t>(v[2]) << 6 : 0) |
                 (symbols > 3 ? static_cast<uint32_t>(v[3]) : 0);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (symbols > 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (symbols > 3) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  Sha256 hasher;
  hasher.Update(data);
  return hasher.FinishHex();
}

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) DieOnOpenSslFailure("sha256 context");
  initSha256(ctx_.get());
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    DieOnOpenSslFailure("sha256 update");
  }
}

Bytes Sha256::Finish() {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) {
    DieOnOpenSslFailure("sha256 final");
  }
  digest.resize(length);
  initSha256(ctx_.get());
  return digest;
}

}  // namespace lorvane::crypto
