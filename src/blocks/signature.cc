#include "blocks/signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace lorvane::blocks {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

uint32_t Adler32(std::span<const uint8_t> data) {
  constexpr uint32_t kMod = 65521;
  // 5552 bytes is the longest run whose sums cannot overflow 32 bits before the reduction.
  constexpr size_t kRun = 5552;
  uint32_t a = 1, b = 0;
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    size_t n = std::min(left, kRun);
    left -= n;
    for (; n >= 8; n -= 8, p += 8) {
      a += p[0];
      b += a;
      a += p[1];
      b += a;
      a += p[2];
      b += a;
      a += p[3];
      b += a;
      a += p[4];
      b += a;
      a += p[5];
      b += a;
      a += p[6];
      b += a;
      a += p[7];
      b += a;
    }
    for (; n > 0; --n, ++p) {
      a += *p;
      b += a;
    }
    a %= kMod;
    b %= kMod;
  }
  return (b << 16) | a;
}

std::string StrongHash(std::span<const uint8_t> data) {
  std::string out(kStrongHashSize, '\0');
  unsigned int len = 0;
  // Failure of a one-shot digest over memory means a broken crypto library, not bad input.
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != kStrongHashSize) {
    std::abort();
  }
  return out;
}

BlockSignature SignBlock(int index, int64_t offset, std::span<const uint8_t> data) {
  return BlockSignature{index, offset, static_cast<int32_t>(data.size()), Adler32(data),
                        StrongHash(data)};
}

Result<FileSignature> ComputeFileSignature(const std::filesystem::path& path, int block_size) {
  if (block_size <= 0) block_size = kDefaultBlockSize;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Error::FromErrno("open", path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("stat", path.string());
  if (!S_ISREG(st.st_mode)) return Error::Invalid("read " + path.string() + ": not a regular file");
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  FileSignature sig;
  sig.block_size = block_size;
  sig.blocks.reserve(static_cast<size_t>(st.st_size / block_size + 1));
  const auto size = static_cast<size_t>(block_size);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
  int64_t offset = 0;
  while (true) {
    // Fill a whole block unless the file ends first.
    size_t filled = 0;
    while (filled < size) {
      ssize_t n = ::read(fd.get(), buf.get() + filled, size - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno("read", path.string());
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    if (filled == 0) break;
    sig.blocks.push_back(SignBlock(static_cast<int>(sig.blocks.size()), offset,
                                   std::span<const uint8_t>(buf.get(), filled)));
    offset += static_cast<int64_t>(filled);
    if (filled < size) break;
  }
  return sig;
}

bool ValidateBlock(std::span<const uint8_t> data, const BlockSignature& signature) {
  if (signature.size < 0 || data.size() != static_cast<size_t>(signature.size)) return false;
  if (Adler32(data) != signature.weak_hash) return false;
  return signature.strong_hash.size() == kStrongHashSize &&
         StrongHash(data) == signature.strong_hash;
}

}  // namespace lorvane::blocks
