#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lorvane::lan {

// A small DNS message codec for multicast DNS service discovery: the record types a service
// announcement uses (PTR, SRV, TXT, A, AAAA) are decoded into fields, every other type keeps its
// raw data. Names are absolute texts such as "host.local." in which a '.' or '\' inside a label
// is escaped with a backslash; they compare without regard to ASCII case (SameName).

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassANY = 255;

inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr uint16_t kOpcodeMask = 0x7800;

inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxNameLength = 255;  // wire length, length bytes and root included

struct DnsQuestion {
  std::string name;
  uint16_t type = 0;
  uint16_t dns_class = kClassIN;
  bool unicast_response = false;  // the top bit of the class: the asker prefers a unicast answer

  bool operator==(const DnsQuestion&) const = default;
};

struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t dns_class = kClassIN;
  bool cache_flush = false;  // the top bit of the class: this set replaces older cached records
  uint32_t ttl = 0;          // seconds; 0 withdraws the record

  std::string target;                           // PTR: the name pointed to; SRV: the host
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;                 // TXT: the strings in order
  std::vector<uint8_t> rdata;  // A (4 bytes), AAAA (16 bytes) and every other type: raw data

  bool operator==(const DnsRecord&) const = default;
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
  bool operator==(const DnsMessage&) const = default;
};

// Decodes one packet. Truncated data, lengths that leave their record, compression pointers that
// do not point strictly backwards, over-long labels or names and reserved label types are
// errors; bytes after the last record are ignored.
Result<DnsMessage> ParseMessage(std::span<const uint8_t> packet);

// Encodes `message`, compressing repeated name suffixes (also inside PTR and SRV data). Fails on
// a name or TXT string that does not fit the wire format.
Result<std::vector<uint8_t>> EncodeMessage(const DnsMessage& message);

// True when `a` and `b` are the same name, ignoring ASCII case and a missing final dot.
bool SameName(std::string_view a, std::string_view b);

// The label text with '.' and '\' escaped, ready to be joined into a name.
std::string EscapeLabel(std::string_view label);

// The labels of `name`, unescaped; fails on an empty label inside the name or a dangling '\'.
Result<std::vector<std::string>> SplitName(std::string_view name);

// Record builders for the announcement.
DnsRecord MakePtrRecord(std::string name, std::string target, uint32_t ttl);
DnsRecord MakeSrvRecord(std::string name, std::string target, uint16_t port, uint32_t ttl);
DnsRecord MakeTxtRecord(std::string name, std::vector<std::string> strings, uint32_t ttl);
// `address` holds 4 bytes (A) or 16 bytes (AAAA).
DnsRecord MakeAddressRecord(std::string name, std::span<const uint8_t> address, uint32_t ttl);

}  // namespace lorvane::lan
