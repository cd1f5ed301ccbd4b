#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lorvane::api {

// One file compiled into the program: its path under the tree's root ("dist/index.html"), its
// bytes and a strong validator made from its content hash.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
  const char* etag;  // quoted, e.g. "\"3f2a…\""
};

// A read-only file tree over embedded files. Directories exist implicitly as the parents of
// files. Cheap to copy: it refers to the static data.
class FileTree {
 public:
  struct Entry {
    bool is_dir = false;
    std::string_view content;
    std::string_view etag;
  };

  FileTree() = default;
  explicit FileTree(std::vector<EmbeddedFile> files);

  // The tree below `dir` ("dist"); an error when no file lies below it.
  Result<FileTree> Sub(std::string_view dir) const;
  // A file or directory by its '/'-separated name relative to the root ("assets/app.js"); "."
  // and "" name the root. Nullopt when nothing has that name.
  std::optional<Entry> Open(std::string_view name) const;
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, EmbeddedFile, std::less<>> files_;
  std::map<std::string, bool, std::less<>> dirs_;
};

// The dashboard's build output compiled into this program, rooted above its "dist" directory.
const FileTree& EmbeddedUi();

}  // namespace lorvane::api
