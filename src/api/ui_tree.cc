/*
 * Indexes the embedded files by path so that lookups are map searches and file contents stay where
 * they were compiled in. The constructor stores each file and derives the directories from its
 * path. Sub filters those entries into a second tree with shorter keys, and Open answers from
 * either kind of tree.
 */
#include "api/ui_tree.h"

// Provided by the generated source of the dashboard's build output.
namespace lorvane::api::generated {
extern const EmbeddedFile kUiFiles[];
extern const size_t kUiFileCount;
}  // namespace lorvane::api::generated

namespace lorvane::api {

FileTree::FileTree(std::vector<EmbeddedFile> files) {
  for (const EmbeddedFile& f : files) {
    std::string path = f.path;
    files_.emplace(path, f);
    // "dist/assets/app.js" records "dist" and then "dist/assets"; emplace ignores parents already
    // recorded by a sibling.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      dirs_.emplace(path.substr(0, slash), true);
    }
  }
}

Result<FileTree> FileTree::Sub(std::string_view dir) const {
  // The trailing slash keeps "dist" from also matching "dist2/a.js", and its length is what gets
  // cut from each key.
  std::string prefix = std::string(dir) + "/";
  bool any = false;
  for (const auto& [path, f] : files_) any = any || path.starts_with(prefix);
  if (!any) return Error::NotFound("open " + std::string(dir) + ": file does not exist");
  FileTree sub;
  for (const auto& [path, f] : files_) {
    if (!path.starts_with(prefix)) continue;
    std::string rel = path.substr(prefix.size());
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      sub.dirs_.emplace(rel.substr(0, slash), true);
    }
    sub.files_.emplace(std::move(rel), f);
  }
  return sub;
}

std::optional<FileTree::Entry> FileTree::Open(std::string_view name) const {
  if (name.empty() || name == ".") return Entry{true, {}, {}};
  if (auto it = files_.find(name); it != files_.end()) {
    return Entry{false,
                 std::string_view(reinterpret_cast<const char*>(it->second.data), it->second.size),
                 it->second.etag};
  }
  if (dirs_.find(name) != dirs_.end()) return Entry{true, {}, {}};
  return std::nullopt;
}

const FileTree& EmbeddedUi() {
  // Built on the first call; C++ makes this initialization thread-safe.
  static const FileTree tree(std::vector<EmbeddedFile>(
      generated::kUiFiles, generated::kUiFiles + generated::kUiFileCount));
  return tree;
}

}  // namespace lorvane::api
