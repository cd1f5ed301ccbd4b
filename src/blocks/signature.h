#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lorvane::blocks {

// Block size the peer server signs files with, and the one used when none is given.
inline constexpr int kDefaultBlockSize = 64 * 1024;
inline constexpr std::size_t kStrongHashSize = 32;

// One block of a file: its place and its weak (Adler-32) and strong (SHA-256, 32 raw bytes)
// hashes. On the wire a block has no index: it is its position in the block list.
struct BlockSignature {
  int index = 0;
  int64_t offset = 0;
  int32_t size = 0;
  uint32_t weak_hash = 0;
  std::string strong_hash;

  bool operator==(const BlockSignature&) const = default;
};

struct FileSignature {
  int block_size = kDefaultBlockSize;
  std::vector<BlockSignature> blocks;  // in file order; none for an empty file
};

// Adler-32 (RFC 1950) with initial value 1.
uint32_t Adler32(std::span<const uint8_t> data);
inline uint32_t Adler32(std::string_view data) {
  return Adler32(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Raw 32-byte SHA-256 of `data`.
std::string StrongHash(std::span<const uint8_t> data);

// The signature of one block held in memory.
BlockSignature SignBlock(int index, int64_t offset, std::span<const uint8_t> data);

// Cuts the regular file at `path` into blocks of `block_size` bytes (65536 when 0 or less; the
// last block may be shorter) and hashes each. A missing file gives kNotFound; anything that is
// not a regular file is refused.
Result<FileSignature> ComputeFileSignature(const std::filesystem::path& path, int block_size);

// Sees each block while it is in memory during signing: its signature and its bytes.
using BlockVisitor = std::function<void(const BlockSignature&, std::span<const uint8_t>)>;
// ComputeFileSignature that also hands every block to `visit` (may be empty) as it is signed, so
// that a caller can use the bytes without reading the file again. Without `strong_hashes` the
// blocks carry only their weak hash (strong_hash stays empty): a cheap first look that a caller
// must confirm with ValidateBlock before trusting a block.
Result<FileSignature> ComputeFileSignature(const std::filesystem::path& path, int block_size,
                                           const BlockVisitor& visit, bool strong_hashes = true);

// True when `data` is exactly the block `signature` describes: same length, same Adler-32, same
// SHA-256. Index and offset are not looked at. The cheap weak hash is compared first.
bool ValidateBlock(std::span<const uint8_t> data, const BlockSignature& signature);
inline bool ValidateBlock(std::string_view data, const BlockSignature& signature) {
  return ValidateBlock(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                       signature);
}

}  // namespace lorvane::blocks
