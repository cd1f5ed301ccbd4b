/*
 * Computes the weak and strong hash of each block of a file. ComputeFileSignature reads the file
 * in order through one reused buffer, and passes each filled block to Adler32 and SHA-256.
 */
#include "p2p/block_signature.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "p2p/files.h"
#include "sync/file_hash.h"

namespace lorvane::p2p {

uint32_t Adler32(std::span<const uint8_t> data) {
  constexpr uint32_t kMod = 65521;
  // 5552 bytes is the longest run whose sums cannot overflow 32 bits before reduction.
  constexpr size_t kRun = 5552;
  uint32_t a = 1, b = 0;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kRun);
    for (size_t i = 0; i < n; ++i) {
      a += data[i];
      b += a;
    }
    a %= kMod;
    b %= kMod;
    data = data.subspan(n);
  }
  // Both sums are below 65521 and fit 16 bits each. For the single byte 97, a and b are both 98,
  // giving 0x00620062.
  return (b << 16) | a;
}

Result<FileSignature> ComputeFileSignature(const std::filesystem::path& path, int block_size) {
  if (block_size <= 0) block_size = kDefaultBlockSize;
  auto fd = OpenRegularFile(path);
  if (!fd) return fd.error();
  FileSignature sig;
  sig.block_size = block_size;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(block_size)]);
  int64_t offset = 0;
  while (true) {
    // Fill a whole block unless the file ends first.
    size_t filled = 0;
    // read() may return less than asked for; stopping there would shift the later block borders.
    while (filled < static_cast<size_t>(block_size)) {
      ssize_t n = ::read(fd->get(), buf.get() + filled, static_cast<size_t>(block_size) - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno("read", path.string());
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    // Reached when the file is empty or its length is an exact multiple of the block size.
    if (filled == 0) break;
    std::span<const uint8_t> block(buf.get(), filled);
    sync::Sha256 sha;
    sha.Update(block.data(), block.size());
    auto digest = sha.Final();
    sig.blocks.push_back(BlockSignature{
        static_cast<int>(sig.blocks.size()), offset, static_cast<int32_t>(filled),
        Adler32(block), std::string(reinterpret_cast<const char*>(digest.data()), digest.size())});
    // With 65536-byte blocks, 150000 bytes give offsets 0, 65536 and 131072, the last block
    // holding 18928 bytes.
    offset += static_cast<int64_t>(filled);
    if (filled < static_cast<size_t>(block_size)) break;
  }
  return sig;
}

}  // namespace lorvane::p2p
