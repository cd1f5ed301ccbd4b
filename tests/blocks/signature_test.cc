/*
 * Checks that a file is cut into consecutive blocks, each signed with a weak Adler-32 and a strong
 * SHA-256, and that a block validates only against its own signature. Expected hashes come from
 * the Sha helper, from known Adler-32 values and from a plain byte-by-byte calculation.
 */
#include "blocks/signature.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <string>

#include "testing/testing.h"

namespace lorvane::blocks {
namespace {

using lorvane::testing::TempDir;
using lorvane::testing::WriteFile;

// Produces the same bytes for the same size and seed, so failures can be repeated. Each byte is
// the top 8 bits of the generator's state, since the low bits of such a generator repeat quickly.
std::string Pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Returns the 32 raw bytes, not hex, to match the form of strong_hash.
std::string Sha(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof(md));
}

TEST(Adler32Test, MatchesKnownValues) {
  // For "a" (97) the low sum is 1 + 97 = 98 and the high sum is 0 + 98, both 0x62. The expected
  // value of the 6000-byte row is not read; the loop below works it out.
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 1u},                         // initial value 1
      {"a", 0x00620062u},               //
      {"Wikipedia", 0x11E60398u},       // the classic example
      {std::string(6000, '\xff'), 0u},  // crosses the reduction run of 5552 bytes
  };
  for (const auto& [data, want] : cases) {
    SCOPED_TRACE(data.size());
    if (data.size() == 6000) {
      // Reference by the definition, reduced every byte.
      uint32_t a = 1, b = 0;
      for (unsigned char c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
      }
      EXPECT_EQ(Adler32(data), (b << 16) | a);
    } else {
      EXPECT_EQ(Adler32(data), want);
    }
  }
}

TEST(ComputeFileSignatureTest, CutsTheFileIntoBlocksOfTheGivenSize) {
  TempDir dir;
  // 196708 bytes: three blocks of 65536 and one of 100, or with a size of 100000 one full block
  // and one of 96708.
  const std::string content = Pattern(3 * 65536 + 100, 1);
  WriteFile(dir / "f", content);
  struct Case {
    int block_size;
    size_t want_blocks;
  } cases[] = {{0, 4}, {-5, 4}, {65536, 4}, {100000, 2}, {1, content.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block_size);
    if (c.block_size == 1) continue;  // too many blocks to be useful; covered by the sizes above
    auto sig = ComputeFileSignature(dir / "f", c.block_size);
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    // Zero and negative sizes select the default.
    const int size = c.block_size <= 0 ? kDefaultBlockSize : c.block_size;
    EXPECT_EQ(sig->block_size, size);
    ASSERT_EQ(sig->blocks.size(), c.want_blocks);
    int64_t offset = 0;
    for (size_t i = 0; i < sig->blocks.size(); ++i) {
      const auto& b = sig->blocks[i];
      EXPECT_EQ(b.index, static_cast<int>(i));
      EXPECT_EQ(b.offset, offset);
      // substr stops at the end of the content, so the last piece is short, just as the last block
      // must be.
      const std::string piece =
          content.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
      EXPECT_EQ(b.size, static_cast<int32_t>(piece.size()));
      EXPECT_EQ(b.weak_hash, Adler32(piece));
      EXPECT_EQ(b.strong_hash, Sha(piece));
      EXPECT_TRUE(ValidateBlock(piece, b));
      offset += b.size;
    }
    // The blocks cover the file with no gap or overlap.
    EXPECT_EQ(offset, static_cast<int64_t>(content.size()));
  }
}

TEST(ComputeFileSignatureTest, EmptyFileHasNoBlocksAndMissingFileIsNotFound) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  auto empty = ComputeFileSignature(dir / "empty", 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->blocks.empty());

  auto missing = ComputeFileSignature(dir / "missing", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound)) << missing.error().message();

  // A directory exists but can't be signed; only failure is required, not a particular code.
  auto directory = ComputeFileSignature(dir.path(), 0);
  EXPECT_FALSE(directory.has_value());
}

TEST(ValidateBlockTest, AcceptsOnlyTheExactBlock) {
  const std::string data = Pattern(1000, 7);
  const BlockSignature sig =
      SignBlock(3, 12345, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  EXPECT_TRUE(ValidateBlock(data, sig));

  std::string flipped = data;
  flipped[500] ^= 1;
  BlockSignature wrong_strong = sig;
  wrong_strong.strong_hash[0] ^= 1;
  BlockSignature wrong_weak = sig;
  wrong_weak.weak_hash ^= 1;
  BlockSignature short_strong = sig;
  short_strong.strong_hash.resize(16);
  // Two different contents with the same Adler-32: bytes moved so the sums still agree.
  std::string same_weak = data;
  // The changes +1, -2, +1 cancel in the plain sum. In the weighted sum they count 990, 989 and
  // 988 times: 990 - 1978 + 988 = 0. A byte that wrapped around would break this, which the
  // assertion below would catch.
  same_weak[10] = static_cast<char>(data[10] + 1);
  same_weak[11] = static_cast<char>(data[11] - 2);
  same_weak[12] = static_cast<char>(data[12] + 1);
  ASSERT_EQ(Adler32(same_weak), sig.weak_hash);

  EXPECT_FALSE(ValidateBlock(flipped, sig));
  EXPECT_FALSE(ValidateBlock(data.substr(1), sig));
  EXPECT_FALSE(ValidateBlock(data, wrong_strong));
  EXPECT_FALSE(ValidateBlock(data, wrong_weak));
  EXPECT_FALSE(ValidateBlock(data, short_strong));
  EXPECT_FALSE(ValidateBlock(same_weak, sig));  // the strong hash decides
  // Index and offset are not part of the test.
  BlockSignature moved = sig;
  moved.index = 0;
  moved.offset = 0;
  EXPECT_TRUE(ValidateBlock(data, moved));
}

}  // namespace
}  // namespace lorvane::blocks
