/*
 * Checks SHA-256 hex digests against known values, input fed in pieces against input hashed at
 * once, and the hex encoding itself.
 */
#include "util/sha256.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace lorvane::util {
namespace {

TEST(Sha256Test, Sha256HexMatchesKnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Sha256 hasher;
  hasher.Update("a");
  // An empty update leaves the digest unchanged.
  hasher.Update("");
  hasher.Update("bc");
  EXPECT_EQ(hasher.FinalHex(), Sha256Hex("abc"));
  // A finished hasher starts over.
  hasher.Update("abc");
  EXPECT_EQ(hasher.FinalHex(), Sha256Hex("abc"));
}

TEST(Sha256Test, HexEncodeIsLowercaseTwoDigitsPerByte) {
  // 0x00 and 0x0f show that leading zeros are kept.
  const std::array<uint8_t, 5> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(HexEncode(bytes), "000fa0ff5c");
  EXPECT_EQ(HexEncode(std::span<const uint8_t>()), "");
}

}  // namespace
}  // namespace lorvane::util
