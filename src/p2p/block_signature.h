#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace lorvane::p2p {

inline constexpr int kDefaultBlockSize = 64 * 1024;

// One block of a file: its place and its weak (Adler-32) and strong (SHA-256, 32 raw bytes)
// hashes.
struct BlockSignature {
  int index = 0;
  int64_t offset = 0;
  int32_t size = 0;
  uint32_t weak_hash = 0;
  std::string strong_hash;
};

struct FileSignature {
  int block_size = kDefaultBlockSize;
  std::vector<BlockSignature> blocks;  // in file order; none for an empty file
};

// Adler-32 (RFC 1950) with initial value 1.
uint32_t Adler32(std::span<const uint8_t> data);

// Cuts the regular file at `path` into blocks of `block_size` bytes (65536 when 0 or less; the
// last block may be shorter) and hashes each. A missing file gives kNotFound.
Result<FileSignature> ComputeFileSignature(const std::filesystem::path& path, int block_size);

}  // namespace lorvane::p2p
