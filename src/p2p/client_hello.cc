/*
 * Tells from the first bytes of a connection whether its client offers TLS 1.3. InspectClientHello
 * strips the record headers, joins the handshake fragments into one buffer and hands the finished
 * message body to judgeBody, which walks its fields with Reader. Nothing is kept between calls:
 * the caller passes all bytes received since the connection began each time, and kNeedMore asks
 * for a longer run of them.
 */
#include "p2p/client_hello.h"

#include <array>
#include <optional>
#include <vector>

namespace lorvane::p2p {
namespace {

constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kTls13 = 0x0304;
constexpr std::size_t kRecordHeaderSize = 5;
constexpr std::size_t kMaxRecordPayload = (1 << 14) + 2048;  // TLSCiphertext bound, generous

// A bounds-checked reader over a byte span; every read past the end fails.
class Reader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader. A failed read consumes
  // nothing.
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool U8(uint8_t& out) {
    if (data_.size() < 1) return false;
    out = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  bool U16(uint16_t& out) {
    if (data_.size() < 2) return false;
    out = static_cast<uint16_t>((data_[0] << 8) | data_[1]);
    data_ = data_.subspan(2);
    return true;
  }
  bool Bytes(std::size_t n, std::span<const uint8_t>& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  bool Skip(std::size_t n) {
    std::span<const uint8_t> ignored;
    return Bytes(n, ignored);
  }
  bool empty() const { return data_.empty(); }

 private:
  std::span<const uint8_t> data_;
};

// Judges a complete ClientHello body (after the 4-byte handshake header).
HelloVerdict judgeBody(std::span<const uint8_t> body) {
  Reader r(body);
  uint16_t legacy_version = 0;
  uint8_t session_id_len = 0, compression_len = 0;
  uint16_t cipher_len = 0;
  // The order matters: each length is read just before the skip that uses it, and || stops at the
  // first failure. Cipher suites take two bytes each, hence the even length.
  if (!r.U16(legacy_version) || !r.Skip(32) || !r.U8(session_id_len) || session_id_len > 32 ||
      !r.Skip(session_id_len) || !r.U16(cipher_len) || cipher_len < 2 || cipher_len % 2 != 0 ||
      !r.Skip(cipher_len) || !r.U8(compression_len) || compression_len < 1 ||
      !r.Skip(compression_len)) {
    return HelloVerdict::kMalformed;
  }
  // A hello without extensions predates TLS 1.3.
  if (r.empty()) return HelloVerdict::kNoTls13;
  uint16_t ext_total = 0;
  std::span<const uint8_t> ext_block;
  if (!r.U16(ext_total) || !r.Bytes(ext_total, ext_block) || !r.empty()) {
    return HelloVerdict::kMalformed;
  }
  Reader exts(ext_block);
  bool offers_tls13 = false;
  while (!exts.empty()) {
    uint16_t type = 0, len = 0;
    std::span<const uint8_t> ext;
    if (!exts.U16(type) || !exts.U16(len) || !exts.Bytes(len, ext)) {
      return HelloVerdict::kMalformed;
    }
    // The walk goes on after a match too, so a broken extension further on still makes the hello
    // malformed.
    if (type != kExtSupportedVersions) continue;
    Reader versions(ext);
    uint8_t list_len = 0;
    std::span<const uint8_t> list;
    if (!versions.U8(list_len) || list_len < 2 || list_len % 2 != 0 ||
        !versions.Bytes(list_len, list) || !versions.empty()) {
      return HelloVerdict::kMalformed;
    }
    Reader items(list);
    uint16_t v = 0;
    // Ends exactly at the end of the list, whose length is even. Extension bytes 04 03 04 03 03
    // give a length of 4, then 0x0304, which matches, and 0x0303, which does not.
    while (items.U16(v)) {
      if (v == kTls13) offers_tls13 = true;
    }
  }
  return offers_tls13 ? HelloVerdict::kOffersTls13 : HelloVerdict::kNoTls13;
}

}  // namespace

HelloVerdict InspectClientHello(std::span<const uint8_t> data) {
  // Gather handshake bytes from consecutive handshake records until the whole ClientHello is
  // there; a record of any other type before that is not a TLS client speaking first.
  std::vector<uint8_t> handshake;
  std::optional<std::size_t> hello_size;
  while (true) {
    // Tested before the next header is wanted, so a hello that ends with the data is judged at
    // once.
    if (hello_size && handshake.size() >= *hello_size) break;
    if (data.size() < kRecordHeaderSize) return HelloVerdict::kNeedMore;
    const uint8_t type = data[0];
    const uint8_t major = data[1];
    // Big-endian: a header 16 03 01 02 00 gives 512, so 517 bytes must be there before the record
    // is used.
    const std::size_t length = static_cast<std::size_t>((data[3] << 8) | data[4]);
    if (type != kContentHandshake || major != 3 || length == 0 || length > kMaxRecordPayload) {
      return HelloVerdict::kMalformed;
    }
    if (data.size() < kRecordHeaderSize + length) return HelloVerdict::kNeedMore;
    auto payload = data.subspan(kRecordHeaderSize, length);
    handshake.insert(handshake.end(), payload.begin(), payload.end());
    data = data.subspan(kRecordHeaderSize + length);
    // The four header bytes may themselves be split over records. 01 00 01 FC gives a body of 508
    // and a hello_size of 512.
    if (!hello_size && handshake.size() >= 4) {
      if (handshake[0] != kHandshakeClientHello) return HelloVerdict::kMalformed;
      const std::size_t body =
          (std::size_t{handshake[1]} << 16) | (std::size_t{handshake[2]} << 8) | handshake[3];
      // Refuses on the announced size, before the rest is gathered; the largest body that passes
      // is 65532.
      if (body + 4 > kMaxClientHelloSize) return HelloVerdict::kMalformed;
      hello_size = body + 4;
    }
    if (handshake.size() > kMaxClientHelloSize) return HelloVerdict::kMalformed;
  }
  // Bytes that follow the hello in its last record are left out of the verdict.
  return judgeBody(std::span<const uint8_t>(handshake).subspan(4, *hello_size - 4));
}

// The array is static, so the returned span stays valid for the life of the program.
std::span<const uint8_t> ProtocolVersionAlert() {
  // Record: alert (21), TLS 1.2 record version, length 2; level fatal (2), protocol_version (70).
  static constexpr std::array<uint8_t, 7> kAlert = {21, 3, 3, 0, 2, 2, 70};
  return kAlert;
}

}  // namespace lorvane::p2p
