// A config.json damaged on disk: loading it must never crash, and content it cannot use is kept
// beside it before a new configuration replaces it.

#include "config/config.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

using namespace lorvane;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory of its own for the whole run, removed at exit.
const fs::path& Dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "lorvane-fuzz-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { fs::remove_all(Dir()); });
    return fs::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto parsed = config::Parse(content);
  // The loader writes certificates where a record's TLS file paths point: a record that names
  // them is only parsed. Without them the loader puts them beside config.json.
  if (parsed && (!parsed->cert_path.empty() || !parsed->key_path.empty())) return 0;

  const fs::path path = Dir() / "config.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  auto loaded = config::Load(path);
  if (!loaded) std::abort();  // the directory is writable: nothing here may fail

  // Whatever was loaded is what the file now says, and it is complete.
  auto reread = config::Parse(ReadFile(path));
  if (!reread || reread->device_id.empty() || reread->device_name.empty()) std::abort();

  // Content that could not be used was kept, byte for byte.
  bool usable = parsed && !parsed->device_id.empty() && !parsed->device_name.empty() &&
                !parsed->discovery_server.empty();
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(Dir())) {
    if (entry.path().filename().string().starts_with("config.json.corrupt-")) {
      if (ReadFile(entry.path()) != content) std::abort();
      kept = true;
      fs::remove(entry.path());
    }
  }
  if (kept == usable) std::abort();
  return 0;
}
