// A folder's .lorvaneignore: the file's text up to the first NUL byte, then paths to match
// against its patterns (one per line after it).

#include "indexing/ignore.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

using namespace lorvane::indexing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::istringstream file(std::string(input.substr(0, split)));
  std::string_view paths = split == input.npos ? std::string_view() : input.substr(split + 1);

  std::vector<std::string> patterns = ScannerBuiltinPatterns();
  std::vector<std::string> own = ParseIgnorePatterns(file);
  patterns.insert(patterns.end(), own.begin(), own.end());
  IgnorePatterns scan(std::move(patterns));

  // Each pattern is also tried as a path, so matching sees texts shaped like patterns.
  auto match = [&](std::string_view path) {
    (void)scan.ShouldIgnore(path);
    (void)WatcherShouldIgnore("/folder", "/folder/" + std::string(path), own);
    (void)WatcherShouldIgnore("/folder", path, own);
    for (const std::string& pattern : own) (void)GlobMatch(pattern, path);
    (void)getRelativePath("/folder", path);
    (void)TempFileFinalPath(path);
  };
  while (!paths.empty()) {
    size_t end = paths.find('\n');
    match(paths.substr(0, end));
    paths = end == paths.npos ? std::string_view() : paths.substr(end + 1);
  }
  for (const std::string& pattern : own) match(pattern);
  return 0;
}
