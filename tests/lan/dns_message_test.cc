/*
 * Checks the DNS wire codec in both directions: packets laid out by hand go through ParseMessage,
 * and messages built from record structs go through EncodeMessage and back. AnnouncementPacket
 * supplies one valid response, which the first test reads field by field and the corruption test
 * cuts short and overwrites. Offsets matter throughout, because a compression pointer names an
 * absolute position in the packet: a byte added early shifts the later targets, and the pointers
 * written by hand must follow. The tests share no state, and the one random sequence has a fixed
 * seed.
 */
#include "lan/dns_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace lorvane::lan {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends a text's bytes, for building packets by hand.
void Put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Builds the 12-byte header with ID 0. The flags fill both of their bytes, high byte first, while
// a count gets a zero high byte and keeps just its low eight bits, so counts above 255 cannot be
// expressed here.
Bytes Header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  return {0,
          0,
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          0,
          static_cast<uint8_t>(qd),
          0,
          static_cast<uint8_t>(an),
          0,
          static_cast<uint8_t>(ns),
          0,
          static_cast<uint8_t>(ar)};
}

// A response as one responder sends it: a PTR answer, then SRV, TXT and A records whose names
// point back into earlier names.
Bytes AnnouncementPacket() {
  // The counts, one answer and three additional records, have to match what is appended below. In
  // those bytes 0xC0 marks a pointer and the byte after it is the offset, which works while
  // targets lie below 256; the whole packet is 121 bytes long.
  Bytes b = Header(0x8400, 0, 1, 0, 3);
  // 12: "_lorvane._tcp.local." (labels at 12, 21, 26).
  b.push_back(8), Put(b, "_lorvane"), b.push_back(4), Put(b, "_tcp"), b.push_back(5);
  Put(b, "local"), b.push_back(0);
  // 33: PTR, class IN, TTL 4500, data at 43: "abc" + pointer to 12.
  b.insert(b.end(), {0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 6, 3});
  Put(b, "abc");
  b.insert(b.end(), {0xC0, 12});
  // 49: SRV of the instance (pointer to 43), cache flush, TTL 120, port 50051, host at 67.
  b.insert(b.end(), {0xC0, 43, 0, 33, 0x80, 1, 0, 0, 0, 120, 0, 13, 0, 0, 0, 0, 0xC3, 0x83, 4});
  // The 13 data bytes of the SRV record are six for priority, weight and port, then a 7-byte host:
  // the length 4, these four letters and a pointer to "local" at 26. The port bytes 0xC3 0x83 are
  // 195 * 256 + 131 = 50051.
  Put(b, "host");
  b.insert(b.end(), {0xC0, 26});
  // 74: TXT of the instance.
  b.insert(b.end(), {0xC0, 43, 0, 16, 0x80, 1, 0, 0, 0x11, 0x94, 0, 19, 11});
  Put(b, "name=Laptop");
  b.push_back(6);
  Put(b, "id=abc");
  // 105: A of the host (pointer to 67).
  b.insert(b.end(), {0xC0, 67, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 168, 1, 20});
  return b;
}

TEST(DnsMessageTest, ParsesACompressedAnnouncement) {
  auto m = ParseMessage(AnnouncementPacket());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->IsResponse());
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additionals.size(), 3u);

  const DnsRecord& ptr = m->answers[0];
  EXPECT_EQ(ptr.name, "_lorvane._tcp.local.");
  EXPECT_EQ(ptr.type, kTypePTR);
  EXPECT_EQ(ptr.ttl, 4500u);
  EXPECT_FALSE(ptr.cache_flush);
  EXPECT_EQ(ptr.target, "abc._lorvane._tcp.local.");

  const DnsRecord& srv = m->additionals[0];
  EXPECT_EQ(srv.name, "abc._lorvane._tcp.local.");
  EXPECT_EQ(srv.type, kTypeSRV);
  // The class on the wire is 0x8001. The parser splits off the top bit as cache_flush and leaves
  // plain IN, so code that compares dns_class needs no mask.
  EXPECT_EQ(srv.dns_class, kClassIN);
  EXPECT_TRUE(srv.cache_flush);
  EXPECT_EQ(srv.port, 50051);
  EXPECT_EQ(srv.target, "host.local.");

  const DnsRecord& txt = m->additionals[1];
  EXPECT_EQ(txt.txt, (std::vector<std::string>{"name=Laptop", "id=abc"}));

  const DnsRecord& a = m->additionals[2];
  EXPECT_EQ(a.name, "host.local.");
  EXPECT_EQ(a.rdata, (Bytes{192, 168, 1, 20}));
}

TEST(DnsMessageTest, EncodeThenParseGivesTheSameMessage) {
  const uint8_t v4[] = {10, 77, 0, 2};
  const uint8_t v6[] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // A type the codec has no structured form for must still travel both ways, with its data kept as
  // raw bytes.
  DnsRecord unknown;
  unknown.name = "Other.Example.local.";
  unknown.type = 99;
  unknown.ttl = 7;
  unknown.rdata = {1, 2, 3};
  DnsRecord flushing = MakeAddressRecord("host.local.", v4, 120);
  flushing.cache_flush = true;

  DnsMessage query;
  query.id = 0x1234;
  query.questions = {{"_lorvane._tcp.local.", kTypePTR, kClassIN, false},
                     {"my\\.box._lorvane._tcp.local.", kTypeANY, kClassIN, true}};
  query.answers = {MakePtrRecord("_lorvane._tcp.local.", "a._lorvane._tcp.local.", 4500)};

  DnsMessage response;
  response.flags = kFlagResponse | kFlagAuthoritative;
  // Letter case must survive too. "Host.local." is written as the SRV target before "host.local."
  // appears as an owner name; an encoder that matched earlier names regardless of case would bring
  // the second one back with a capital H and fail the comparison.
  response.answers = {
      MakePtrRecord("_lorvane._tcp.local.", "my\\.box._lorvane._tcp.local.", 4500),
      MakeSrvRecord("my\\.box._lorvane._tcp.local.", "Host.local.", 50051, 120),
      MakeTxtRecord("my\\.box._lorvane._tcp.local.", {"name=Box", "id=1", ""}, 4500),
  };
  response.authorities = {unknown};
  response.additionals = {flushing, MakeAddressRecord("host.local.", v6, 0)};

  // The default message covers the case of four empty sections, where a bare header is the whole
  // packet.
  for (const DnsMessage& m : {DnsMessage{}, query, response}) {
    auto bytes = EncodeMessage(m);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto back = ParseMessage(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
  }
}

TEST(DnsMessageTest, RepeatedNamesArePointers) {
  DnsMessage m;
  m.answers = {MakePtrRecord("_lorvane._tcp.local.", "a._lorvane._tcp.local.", 1),
               MakeSrvRecord("a._lorvane._tcp.local.", "h.local.", 1, 1)};
  auto bytes = EncodeMessage(m);
  ASSERT_TRUE(bytes);
  // The bytes are compared, not a parsed result, because output without any pointers would parse
  // back to the same message and hide lost compression.
  Bytes want = Header(0, 0, 2, 0, 0);
  want.push_back(8), Put(want, "_lorvane"), want.push_back(4), Put(want, "_tcp"), want.push_back(5);
  Put(want, "local"), want.push_back(0);
  want.insert(want.end(), {0, 12, 0, 1, 0, 0, 0, 1, 0, 4, 1, 'a', 0xC0, 12});  // "a" at 43
  // The SRV's name is the PTR's target; its host reuses "local.".
  want.insert(want.end(),
              {0xC0, 43, 0, 33, 0, 1, 0, 0, 0, 1, 0, 10, 0, 0, 0, 0, 0, 1, 1, 'h', 0xC0, 26});
  EXPECT_EQ(*bytes, want);
}

TEST(DnsMessageTest, RejectsMalformedPackets) {
  // Leaves the authority and additional counts at zero, so the bytes in `rest` are read as
  // questions first and then as answers.
  auto with_header = [](uint16_t qd, uint16_t an, std::initializer_list<uint8_t> rest) {
    Bytes b = Header(0x8400, qd, an, 0, 0);
    b.insert(b.end(), rest);
    return b;
  };
  // Four labels of 1 + 63 bytes and the closing zero make 257 bytes, two over the limit.
  Bytes long_name = Header(0, 1, 0, 0, 0);
  for (int i = 0; i < 4; ++i) long_name.push_back(63), Put(long_name, std::string(63, 'x'));
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  // Four names that each add a 63-byte label in front of the one before: the last is too long
  // only once its pointers are followed.
  Bytes long_via_pointers = Header(0, 4, 0, 0, 0);
  // The names start at 12, 81, 151 and 221, so the targets of the pointers fit in the single
  // offset byte. Followed to their ends they measure 65, 129, 193 and 257 bytes: the first three
  // are valid, and the last alone causes the rejection.
  size_t prev = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t start = long_via_pointers.size();
    long_via_pointers.push_back(63), Put(long_via_pointers, std::string(63, 'y'));
    if (i == 0) {
      long_via_pointers.push_back(0);
    } else {
      long_via_pointers.insert(long_via_pointers.end(), {0xC0, static_cast<uint8_t>(prev)});
    }
    long_via_pointers.insert(long_via_pointers.end(), {0, 1, 0, 1});
    prev = start;
  }

  // Where possible the rest of a packet is well formed, so that one rule decides. In "pointer
  // forwards" offset 20 holds a complete name "a", and only the direction is wrong. In "PTR data
  // longer than its name" the name takes 3 of the 4 data bytes, and the leftover byte must be
  // refused, not skipped.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"short header", Bytes(11, 0)},
      {"question missing", with_header(1, 0, {})},
      {"label past the end", with_header(1, 0, {5, 'a', 'b'})},
      {"question without type", with_header(1, 0, {1, 'a', 0, 0})},
      {"pointer to itself", with_header(1, 0, {0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", with_header(1, 0, {0xC0, 20, 0, 1, 0, 1, 0, 0, 1, 'a', 0})},
      {"pointer loop", with_header(2, 0, {1, 'a', 0xC0, 17, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1})},
      {"pointer cut short", with_header(1, 0, {0xC0})},
      {"label type 01", with_header(1, 0, {0x40, 0, 0, 1, 0, 1})},
      {"label type 10", with_header(1, 0, {0x80, 0, 0, 1, 0, 1})},
      {"name over 255 bytes", long_name},
      {"name over 255 bytes through pointers", long_via_pointers},
      {"record without ttl", with_header(0, 1, {0, 0, 1, 0, 1, 0, 0})},
      {"data past the end", with_header(0, 1, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2})},
      {"short A", with_header(0, 1, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3})},
      {"long A", with_header(0, 1, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
      {"short AAAA", with_header(0, 1, {0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"short SRV", with_header(0, 1, {0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0})},
      {"SRV host leaves its data",
       with_header(0, 1, {0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 1, 3, 'a', 'b', 0})},
      {"PTR data longer than its name",
       with_header(0, 1, {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 4, 1, 'a', 0, 9})},
      {"TXT string leaves its data",
       with_header(0, 1, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b', 0})},
      {"counts larger than the packet", Header(0x8400, 0, 0xFF, 0xFF, 0xFF)},
  };
  for (const auto& [what, packet] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(ParseMessage(packet));
  }
}

// Every cut of a valid packet fails cleanly, and random corruption never reads outside the packet
// (the sanitizer build checks the reads).
TEST(DnsMessageTest, SurvivesTruncationAndCorruption) {
  const Bytes good = AnnouncementPacket();
  // The loop stops one byte before the full packet, which would parse. Shorter prefixes fail
  // because the header still promises four records.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ParseMessage(std::span(good).first(n)));
  }
  std::mt19937 rng(20240601);
  size_t parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes b = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // The right side of an assignment is evaluated first, so the new value is drawn before the
    // index. With the fixed seed, each run therefore corrupts the same bytes. A write may repeat a
    // position or store the value already there.
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    if (ParseMessage(b)) ++parsed;
  }
  EXPECT_GT(parsed, 0u);  // corruption of TTLs or data bytes still parses
}

TEST(DnsMessageTest, EncodeRejectsWhatDoesNotFit) {
  auto with = [](DnsRecord r) {
    DnsMessage m;
    m.answers.push_back(std::move(r));
    return m;
  };
  // Starts from a PTR record and changes its type, which gives an A record whose raw data has a
  // length the encoder must refuse.
  DnsRecord bad_a = MakePtrRecord("a.local.", "b.local.", 1);
  bad_a.type = kTypeA;
  bad_a.rdata = {1, 2, 3};
  std::string long_name;
  // The text is 256 characters long, but on the wire the dots become length bytes and the root
  // adds a zero: 4 * 64 + 1 = 257.
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'n') + ".";
  const std::pair<const char*, DnsMessage> cases[] = {
      {"label of 64 bytes", with(MakePtrRecord(std::string(64, 'x') + ".local.", "a.", 1))},
      {"name of 257 bytes", with(MakePtrRecord("a.", long_name, 1))},
      {"empty label", with(MakePtrRecord("a..local.", "a.", 1))},
      {"dangling escape", with(MakePtrRecord("a\\", "a.", 1))},
      {"TXT string of 256 bytes", with(MakeTxtRecord("a.", {std::string(256, 't')}, 1))},
      {"A of three bytes", with(bad_a)},
  };
  for (const auto& [what, m] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(EncodeMessage(m));
  }
}

TEST(DnsMessageTest, NamesCompareWithoutCaseAndKeepEscapedDots) {
  // The second name also lacks the final dot, which makes no difference to the comparison.
  EXPECT_TRUE(SameName("_Lorvane._TCP.local.", "_lorvane._tcp.local"));
  EXPECT_FALSE(SameName("a.local.", "b.local."));
  // An escaped dot belongs to its label, so the left name has the two labels "a.b" and "local"
  // while the right one has three.
  EXPECT_FALSE(SameName("a\\.b.local.", "a.b.local."));

  EXPECT_EQ(EscapeLabel("my.box\\1"), "my\\.box\\\\1");
  auto labels = SplitName("my\\.box\\\\1.local.");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::vector<std::string>{"my.box\\1", "local"}));
  // The root name is valid and has no labels. The first operand guards the dereference in the
  // second, since SplitName can fail.
  EXPECT_TRUE(SplitName(".") && SplitName(".")->empty());
}

}  // namespace
}  // namespace lorvane::lan
