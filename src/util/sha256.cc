#include "util/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/file_io.h"

namespace lorvane::util {
namespace {

// Files up to this size are read through a stack buffer; larger ones through one heap buffer of
// kHashBufferSize, so small files cost no allocation.
constexpr std::size_t kSmallFileBuffer = 64 * 1024;

Status ReadAll(int fd, const std::filesystem::path& path, char* buf, std::size_t size,
               Sha256& hasher) {
  for (;;) {
    auto n = ReadSome(fd, buf, size, path);
    if (!n) return n.error();
    if (*n == 0) return OkStatus();
    hasher.Update(buf, *n);
  }
}

}  // namespace

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Allocation failure of a 200-byte context is not something a caller can recover from.
  if (!ctx_) std::abort();
  Reset();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Reset() {
  if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

void Sha256::Update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) std::abort();
}

std::array<uint8_t, kSha256Size> Sha256::Final() {
  std::array<uint8_t, kSha256Size> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != kSha256Size) std::abort();
  Reset();
  return out;
}

std::string Sha256::FinalHex() { return HexEncode(Final()); }

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinalHex();
}

Result<std::string> HashFile(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  auto opened = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return opened.error();
  const UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("stat", path.string());
  if (!S_ISREG(st.st_mode)) {
    return Error(ErrorCode::kInvalidArgument, "read " + path.string() + ": not a regular file");
  }
  // O_NONBLOCK has no effect on a regular file's reads, so it can stay set.
  Sha256 hasher;
  if (st.st_size < static_cast<off_t>(kSmallFileBuffer)) {
    char buf[kSmallFileBuffer];
    LORVANE_RETURN_IF_ERROR(ReadAll(fd.get(), path, buf, sizeof(buf), hasher));
  } else {
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<char[]> buf(new char[kHashBufferSize]);
    LORVANE_RETURN_IF_ERROR(ReadAll(fd.get(), path, buf.get(), kHashBufferSize, hasher));
  }
  return hasher.FinalHex();
}

}  // namespace lorvane::util
