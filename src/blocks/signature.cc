#include "blocks/signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "util/file_io.h"

namespace lorvane::blocks {
namespace {

constexpr uint32_t kAdlerMod = 65521;
// The longest run of bytes whose sums cannot overflow 32 bits before they are reduced.
constexpr size_t kAdlerRun = 5552;

void adlerScalar(const uint8_t* p, size_t len, uint32_t& a, uint32_t& b) {
  while (len > 0) {
    size_t n = std::min(len, kAdlerRun);
    len -= n;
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
    a %= kAdlerMod;
    b %= kAdlerMod;
  }
}

#if defined(__x86_64__)
// Adler-32 over 32-byte chunks with AVX2. For one chunk x[0..31] the sums move as
//   a' = a + sum(x[j]),  b' = b + 32 a + sum((32 - j) x[j]).
// Over k chunks of a run, b gains 32 (k a0 + the sum of the byte totals before each chunk) plus
// the weighted sums: lanes keep the byte totals (s1), their running sum (ps) and the weighted
// sums (s2), and the run ends with one reduction. Runs stay within kAdlerRun bytes, so no lane
// and no total overflows (the bound behind kAdlerRun covers the whole of b's gain).
__attribute__((target("avx2"))) inline uint32_t hsum(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

__attribute__((target("avx2"))) void adlerAvx2(const uint8_t* p, size_t len, uint32_t& a,
                                               uint32_t& b) {
  constexpr size_t kChunk = 32;
  constexpr size_t kChunksPerRun = kAdlerRun / kChunk;
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  size_t chunks = len / kChunk;
  while (chunks > 0) {
    const size_t k = std::min(chunks, kChunksPerRun);
    chunks -= k;
    __m256i s1 = zero, ps = zero, s2 = zero;
    for (size_t i = 0; i < k; ++i, p += kChunk) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      ps = _mm256_add_epi32(ps, s1);
      s1 = _mm256_add_epi32(s1, _mm256_sad_epu8(x, zero));
      s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
    }
    b += 32 * (static_cast<uint32_t>(k) * a + hsum(ps)) + hsum(s2);
    a += hsum(s1);
    a %= kAdlerMod;
    b %= kAdlerMod;
  }
  adlerScalar(p, len % kChunk, a, b);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

uint32_t Adler32(std::span<const uint8_t> data) {
  uint32_t a = 1, b = 0;
#if defined(__x86_64__)
  if (kHaveAvx2) {
    adlerAvx2(data.data(), data.size(), a, b);
    return (b << 16) | a;
  }
#endif
  adlerScalar(data.data(), data.size(), a, b);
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

namespace {

// Files at least this large are signed by several threads at once, each over its own share of
// the blocks: the blocks are independent, and signing is mostly hashing.
constexpr int64_t kParallelSignSize = 32 * 1024 * 1024;
constexpr unsigned kMaxSignThreads = 4;

// Signs `count` consecutive blocks of `block_size` bytes of the open file starting with block
// `first`, into `out`. False when a read fails or comes up short: the file is not what its size
// said, and the caller signs it the plain way.
bool signRange(int fd, int block_size, int64_t file_size, size_t first, size_t count,
               std::vector<BlockSignature>& out) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(block_size)]);
  for (size_t i = first; i < first + count; ++i) {
    const int64_t offset = static_cast<int64_t>(i) * block_size;
    const auto size = static_cast<size_t>(std::min<int64_t>(block_size, file_size - offset));
    auto filled = util::ReadAt(fd, buf.get(), size, offset, {});
    if (!filled || *filled != size) return false;
    out[i] = SignBlock(static_cast<int>(i), offset, std::span<const uint8_t>(buf.get(), size));
  }
  return true;
}

// The signature of a large file computed by several threads; nothing when the file changed
// size while it was read.
std::optional<FileSignature> signInParallel(int fd, int block_size, int64_t file_size) {
  const auto count = static_cast<size_t>((file_size + block_size - 1) / block_size);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxSignThreads);
  FileSignature sig;
  sig.block_size = block_size;
  sig.blocks.resize(count);
  std::vector<std::thread> workers;
  std::vector<char> ok(threads, 0);
  const size_t share = (count + threads - 1) / threads;
  for (unsigned t = 0; t < threads; ++t) {
    const size_t first = std::min(count, t * share);
    const size_t n = std::min(count - first, share);
    workers.emplace_back([&, t, first, n] {
      ok[t] = signRange(fd, block_size, file_size, first, n, sig.blocks) ? 1 : 0;
    });
  }
  for (auto& worker : workers) worker.join();
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
  // A file that grew meanwhile has more to sign than its size said.
  uint8_t probe;
  auto more = util::ReadAt(fd, &probe, 1, file_size, {});
  if (!more || *more != 0) return std::nullopt;
  return sig;
}

}  // namespace

Result<FileSignature> ComputeFileSignature(const std::filesystem::path& path, int block_size) {
  return ComputeFileSignature(path, block_size, nullptr);
}

Result<FileSignature> ComputeFileSignature(const std::filesystem::path& path, int block_size,
                                           const BlockVisitor& visit, bool strong_hashes) {
  if (block_size <= 0) block_size = kDefaultBlockSize;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  auto opened = util::OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return opened.error();
  const util::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("stat", path.string());
  if (!S_ISREG(st.st_mode)) return Error::Invalid("read " + path.string() + ": not a regular file");
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!visit && strong_hashes && st.st_size >= kParallelSignSize &&
      std::thread::hardware_concurrency() > 1) {
    if (auto sig = signInParallel(fd.get(), block_size, st.st_size)) return std::move(*sig);
  }

  FileSignature sig;
  sig.block_size = block_size;
  sig.blocks.reserve(static_cast<size_t>(st.st_size / block_size + 1));
  const auto size = static_cast<size_t>(block_size);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
  int64_t offset = 0;
  while (true) {
    // Fill a whole block unless the file ends first.
    auto read = util::ReadAt(fd.get(), buf.get(), size, offset, path);
    if (!read) return read.error();
    const size_t filled = *read;
    if (filled == 0) break;
    const std::span<const uint8_t> bytes(buf.get(), filled);
    const int index = static_cast<int>(sig.blocks.size());
    if (strong_hashes) {
      sig.blocks.push_back(SignBlock(index, offset, bytes));
    } else {
      sig.blocks.push_back({index, offset, static_cast<int32_t>(filled), Adler32(bytes), {}});
    }
    if (visit) visit(sig.blocks.back(), bytes);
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
