/*
 * Decides which paths stay out of the index and does the path arithmetic this needs. A full scan
 * gets its rules from LoadIgnorePatterns and asks ShouldIgnore; a watcher passes its own pattern
 * list to WatcherShouldIgnore, which first makes the path relative through getRelativePath,
 * LexicalRel and CleanPath. Both end in GlobMatch, which cuts the pattern at its stars with
 * ScanChunk and tests each piece with MatchChunk. The remaining functions recognise temporary
 * files and the private directory by name or path. Apart from the two constant built-in lists, no
 * state is kept between calls.
 */
#include "indexing/ignore.h"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <iterator>

namespace lorvane::indexing {
namespace {

// The glob's path separator. Paths reaching the matcher use '/', so '*' and '?' cross '/'.
constexpr char kGlobSeparator = '\\';

// Decodes one UTF-8 code point at the front of `s`; an invalid byte decodes as U+FFFD with
// length 1, as the host's glob does.
char32_t DecodeRune(std::string_view s, std::size_t* len) {
  // Reads s[0] unchecked, so callers must pass a non-empty view.
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(s[i] & 0x3F); };
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only spell values below 0x80 in
  // overlong form. Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *len = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    // Overlong forms and UTF-16 surrogates are refused here and fall through to the single-byte
    // U+FFFD result, so the caller resumes at the very next byte.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      *len = 3;
      return r;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r =
        (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      *len = 4;
      return r;
    }
  }
  *len = 1;
  return 0xFFFD;
}

enum class ChunkResult { kMatch, kNoMatch, kBadPattern };

// Reads one class member; fails on an empty rest, a leading '-' or ']', an invalid byte, or a
// member that leaves nothing after it (the class would be unclosed).
bool ClassMember(std::string_view* chunk, char32_t* r) {
  if (chunk->empty() || (*chunk)[0] == '-' || (*chunk)[0] == ']') return false;
  std::size_t n = 0;
  *r = DecodeRune(*chunk, &n);
  // A genuine U+FFFD in the pattern decodes with length 3 and is accepted; only the length-1
  // result marks an invalid byte.
  if (*r == 0xFFFD && n == 1 && static_cast<unsigned char>((*chunk)[0]) >= 0x80) return false;
  chunk->remove_prefix(n);
  // Success promises at least one byte left in the chunk, which is why MatchChunk may read
  // chunk[0] right after a member without testing for the end.
  return !chunk->empty();
}

// Matches a chunk (no '*') against the front of `s`; on a match `*rest` is what remains of `s`.
// The whole chunk is parsed even after a mismatch, so a malformed chunk is always reported.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    // Later reads of s[0] are guarded by `failed`, so running out of text has to set it before the
    // switch.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        // After a failure r stays 0 and the class is parsed for its syntax alone; `failed` is
        // never cleared, so whatever the class matches no longer counts.
        if (!failed) {
          std::size_t n = 0;
          r = DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A ']' closes the class only after at least one member. In "[]a]" the first ']' goes to
          // ClassMember instead, which makes the pattern malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (!ClassMember(&chunk, &lo)) return ChunkResult::kBadPattern;
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!ClassMember(&chunk, &hi)) return ChunkResult::kBadPattern;
          }
          // A reversed range such as "z-a" is not an error; it simply contains nothing.
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // Fails when the plain class missed or the negated class hit: 'b' against "[^a-c]" gives
        // match and negated both true.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kGlobSeparator) failed = true;
          // '?' consumes a whole code point, so a two-byte letter counts as one character.
          std::size_t n = 0;
          DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      default:  // the backslash included: it is the separator, never an escape
        if (!failed) {
          // Literals are compared byte by byte; a multi-byte character takes one pass per byte and
          // matches only if all its bytes do.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  *rest = s;
  return ChunkResult::kMatch;
}

// Splits off the leading stars and the chunk that follows them.
void ScanChunk(std::string_view* pattern, bool* star, std::string_view* chunk) {
  *star = false;
  // A run of stars collapses into one flag, so "**a" behaves as "*a".
  while (!pattern->empty() && (*pattern)[0] == '*') {
    pattern->remove_prefix(1);
    *star = true;
  }
  // A star inside brackets is a literal member and does not end the chunk: "a[*]b*c" yields the
  // chunk "a[*]b" and leaves "*c" for the next call.
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern->size(); ++i) {
    char c = (*pattern)[i];
    if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  *chunk = pattern->substr(0, i);
  pattern->remove_prefix(i);
}

// True when `ch` is white space that a line's trimming removes (ASCII and Unicode spaces).
bool IsTrimSpace(char32_t ch) {
  switch (ch) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return ch >= 0x2000 && ch <= 0x200A;
  }
}

// The result is a view into the caller's buffer, so it must be copied before that buffer changes.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = 0;
    char32_t r = DecodeRune(s, &n);
    if (!IsTrimSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last code point (at most 4 bytes back).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t n = 0;
    char32_t r = DecodeRune(s.substr(start), &n);
    // The decoded code point must end exactly at the end of the view. For 'a' followed by a stray
    // byte A0, the step back reaches 'a', whose length 1 does not cover both bytes, so the stray
    // byte is kept instead of being taken for U+00A0.
    if (start + n != s.size() || !IsTrimSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Last element of a '/'-separated path; trailing slashes are ignored.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return path;
  auto slash = path.rfind('/');
  // With trailing slashes already gone, "a/b/" gives "b".
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ContainsTempMarker(std::string_view name) {
  return name.find(kTempSuffix) != std::string_view::npos;
}

// Length of a drive-letter volume ("C:") at the front of `path`, or 0.
std::size_t VolumeLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    char c = path[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
  }
  return 0;
}

// Lexical clean-up: collapses separators, removes "." elements and resolves ".." where it can.
std::string CleanPath(std::string_view original) {
  const std::size_t vol_len = VolumeLen(original);
  std::string_view path = original.substr(vol_len);
  // A bare volume has no path part, so "C:" becomes "C:." and the empty path becomes ".".
  if (path.empty()) return std::string(original) + ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out(original.substr(0, vol_len));
  const std::size_t base = out.size();
  std::size_t r = 0;
  // `dotdot` is the length below which ".." may not cut `out`: it protects the volume, the root
  // slash and any ".." already kept. Example: "a/../../b" drops "a", keeps the second ".." and
  // moves the limit to 2, then yields "../b".
  std::size_t dotdot = base;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = base + 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // On a rooted path with nothing left to remove, neither branch below applies and the ".."
      // vanishes, so "/../a" becomes "/a".
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot) out.pop_back();  // the separator before the removed element
      } else if (!rooted) {
        if (out.size() > base) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root slash already separates the first element of a rooted path, hence the different
      // lengths in the two tests.
      if ((rooted && out.size() != base + 1) || (!rooted && out.size() != base)) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.size() == base) out.push_back('.');
  return out;
}

Result<std::string> LexicalRel(std::string_view base_path, std::string_view target_path) {
  auto fail = [&] {
    return Error::Invalid(fmt::format("Rel: can't make {} relative to {}", target_path, base_path));
  };
  const std::string_view base_vol = base_path.substr(0, VolumeLen(base_path));
  const std::string_view targ_vol = target_path.substr(0, VolumeLen(target_path));
  std::string base_clean = CleanPath(base_path);
  std::string targ_clean = CleanPath(target_path);
  // Besides giving the answer for equal paths, this return lets the loop below end: with equal
  // paths every element would compare equal forever.
  if (base_clean == targ_clean) return std::string(".");
  std::string_view base = std::string_view(base_clean).substr(base_vol.size());
  std::string_view targ = std::string_view(targ_clean).substr(targ_vol.size());
  // "." stands for no elements at all; left in place, it would be counted as a directory to climb
  // out of.
  if (base == ".") base = "";
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  // Volumes are compared with case, so "C:" and "c:" fail here; getRelativePath handles that pair
  // with a second attempt.
  if (base_slashed != targ_slashed || base_vol != targ_vol) return fail();
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // b0 and t0 mark the start of the first differing element. Whole elements are compared, so
    // "ab" and "abc" share nothing.
    if (targ.substr(t0, ti - t0) != base.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the directory that an unresolved ".." leaves is unknown, so there is no way to
  // write the path back down into it.
  if (base.substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Base elements are left: go up before going down.
    std::string out = "..";
    // One ".." is already written for the first remaining element and each slash adds another.
    // From "a/b/c" to "a/d", "b/c" remains, giving "../.." and then "../../d".
    for (std::size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out += targ.substr(t0);
    }
    return out;
  }
  return std::string(targ.substr(t0));
}

}  // namespace

const std::vector<std::string>& ScannerBuiltinPatterns() {
  // Built on the first call and alive until the program exits, so the returned reference stays
  // valid; LoadIgnorePatterns copies the list before adding to it.
  static const std::vector<std::string> kPatterns = {
      ".lorvaneignore",     ".git",          ".svn",  ".DS_Store",
      "Thumbs.db",          "desktop.ini",   "*.tmp", "*.tmp-lorvane",
      "*.tmp-lorvane-push", ".fuse_hidden*", "~$*",   ".~lock.*"};
  return kPatterns;
}

const std::vector<std::string>& WatcherDefaultPatterns() {
  static const std::vector<std::string> kPatterns = {
      ".git",      ".svn",      ".hg",   "node_modules",  "__pycache__",
      ".DS_Store", "Thumbs.db", "*.tmp", "*.tmp-lorvane", "*.tmp-lorvane-push"};
  return kPatterns;
}

std::vector<std::string> ParseIgnorePatterns(std::istream& in) {
  std::vector<std::string> patterns;
  std::string line;
  auto take_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view trimmed = TrimSpace(line);
    // The '#' test follows trimming, so an indented "  # note" is a comment too. The view points
    // into `line`, which is cleared next, so the pattern is stored as a copy.
    if (!trimmed.empty() && trimmed[0] != '#') patterns.emplace_back(trimmed);
    line.clear();
  };
  // Reads in fixed chunks so that an over-long line is refused without being held whole.
  char buf[16 * 1024];
  for (;;) {
    // A short last read sets the fail and end flags yet still delivers bytes, so gcount decides
    // whether there is data, not the stream's state.
    in.read(buf, sizeof(buf));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      // Counts the part carried over from earlier buffers, without the LF. A line of exactly 65536
      // bytes passes; one byte more ends the reading and drops that line.
      if (line.size() + piece.size() > kMaxIgnoreLineBytes) return patterns;
      line.append(piece);
      if (lf == std::string_view::npos) break;
      take_line();
      chunk.remove_prefix(lf + 1);
    }
    if (in.bad()) return patterns;  // a read error ends the reading silently
    if (in.eof()) break;
  }
  if (in.bad()) return patterns;
  // Takes a last line that has no LF.
  if (!line.empty()) take_line();
  return patterns;
}

std::optional<std::vector<std::string>> ReadIgnoreFile(const std::filesystem::path& root) {
  std::ifstream in(root / kIgnoreFileName, std::ios::binary);
  // An absent file gives nullopt, while an empty one that opens gives an empty list, so callers
  // can tell them apart.
  if (!in.is_open()) return std::nullopt;
  return ParseIgnorePatterns(in);
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
  for (;;) {
    if (pattern.empty()) return name.empty();
    bool star = false;
    std::string_view chunk;
    ScanChunk(&pattern, &star, &chunk);
    if (star && chunk.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return name.find(kGlobSeparator) == std::string_view::npos;
    }
    std::string_view rest;
    ChunkResult res = MatchChunk(chunk, name, &rest);
    if (res == ChunkResult::kBadPattern) return false;
    // The last chunk must use up the whole name; an earlier one may leave a rest for the chunks
    // that follow.
    if (res == ChunkResult::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    bool advanced = false;
    if (star) {
      // Lets the star swallow one more byte each time and takes the first fit. "*.tmp" on
      // "a.tmp.tmp" fits at byte 1 but leaves ".tmp" with no pattern left, so it goes on and
      // succeeds at byte 5.
      for (std::size_t i = 0; i < name.size() && name[i] != kGlobSeparator; ++i) {
        res = MatchChunk(chunk, name.substr(i + 1), &rest);
        if (res == ChunkResult::kBadPattern) return false;
        if (res == ChunkResult::kMatch) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match; the verdict is the same for a malformed rest, which never matches either.
    return false;
  }
}

bool IgnorePatterns::ShouldIgnore(std::string_view relative_path) const {
  const std::string_view name = BaseName(relative_path);
  if (ContainsTempMarker(name)) return true;
  // Patterns can only add to what is ignored: the first hit decides and nothing later takes it
  // back.
  for (const std::string& pattern : patterns_) {
    if (!pattern.empty() && pattern.back() == '/') {
      // Directory pattern: ignores everything below a matching directory, not the entry itself.
      const std::string_view dir_pattern(pattern.data(), pattern.size() - 1);
      std::string path(relative_path);
      for (char& c : path) {
        if (c == '\\') c = '/';
      }
      std::string_view rest(path);
      // Only elements followed by a slash are tested. "build/" therefore ignores "src/build/x.o"
      // but not the entry "src/build".
      for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        if (GlobMatch(dir_pattern, rest.substr(0, slash))) return true;
        rest.remove_prefix(slash + 1);
      }
    } else if (pattern.find('/') == std::string::npos) {
      if (GlobMatch(pattern, name)) return true;
    } else if (GlobMatch(pattern, relative_path) || StartsWith(relative_path, pattern)) {
      // The prefix test needs no element boundary: "docs/dra" also covers "docs/drafts/x.txt".
      return true;
    }
  }
  return false;
}

IgnorePatterns LoadIgnorePatterns(const std::filesystem::path& root) {
  std::vector<std::string> patterns = ScannerBuiltinPatterns();
  if (auto from_file = ReadIgnoreFile(root)) {
    patterns.insert(patterns.end(), std::make_move_iterator(from_file->begin()),
                    std::make_move_iterator(from_file->end()));
  }
  return IgnorePatterns(std::move(patterns));
}

bool WatcherShouldIgnore(std::string_view root, std::string_view path,
                         const std::vector<std::string>& patterns) {
  const std::string_view name = BaseName(path);
  // Comes before the empty-list test so that temporary files are ignored even for a folder without
  // patterns.
  if (ContainsTempMarker(name)) return true;
  if (patterns.empty()) return false;
  auto rel = getRelativePath(root, path);
  if (!rel) return false;
  std::string relative = std::move(rel).value();
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  for (const std::string& pattern : patterns) {
    // The text prefix must end at a slash: "build" covers "build/x" but not "builder/x". The size
    // test keeps the index behind it in range.
    if (GlobMatch(pattern, name) || GlobMatch(pattern, relative) || relative == pattern ||
        (StartsWith(relative, pattern) && relative.size() > pattern.size() &&
         relative[pattern.size()] == '/')) {
      return true;
    }
  }
  return false;
}

Result<std::string> getRelativePath(std::string_view base, std::string_view target) {
  auto rel = LexicalRel(base, target);
  if (rel) return rel;
  // The same drive letter written in different case: retry with the target's spelling.
  if (base.size() > 1 && target.size() > 1 && base[1] == ':' && target[1] == ':' &&
      std::tolower(static_cast<unsigned char>(base[0])) ==
          std::tolower(static_cast<unsigned char>(target[0]))) {
    // Only the drive letter is replaced, so "c:/data" and "C:/data/x" now agree on the volume and
    // give "x".
    std::string fixed_base(target.substr(0, 2));
    fixed_base += base.substr(2);
    return LexicalRel(fixed_base, target);
  }
  return rel;
}

bool isTempFile(std::string_view name) {
  // Neither suffix is an ending of the other, so both have to be tested.
  return EndsWith(name, kTempSuffix) || EndsWith(name, kPushTempSuffix);
}

std::optional<std::string> PrivateDirIn(const std::filesystem::path& root,
                                        const std::filesystem::path& private_dir) {
  if (private_dir.empty() || root.empty()) return std::nullopt;
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, so a directory still to be
  // created can be placed too.
  const std::filesystem::path real_root = std::filesystem::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path real_dir = std::filesystem::weakly_canonical(private_dir, ec);
  if (ec) return std::nullopt;
  const std::string rel = real_dir.lexically_relative(real_root).generic_string();
  // Tests for "../" with its slash, so an inner directory whose name merely begins with two dots
  // still counts as inside.
  if (rel.empty() || rel == ".." || StartsWith(rel, "../")) return std::nullopt;
  if (rel == ".") return std::string();
  return rel;
}

bool IsPrivatePath(std::string_view relative_path, std::string_view private_rel) {
  // An empty string means the folder root itself is private; callers must keep it apart from
  // nullopt, which means nothing here is.
  if (private_rel.empty()) return true;
  return StartsWith(relative_path, private_rel) &&
         (relative_path.size() == private_rel.size() || relative_path[private_rel.size()] == '/');
}

std::optional<std::string> TempFileFinalPath(std::string_view temp_path) {
  const std::string_view name = BaseName(temp_path);
  for (std::string_view suffix :
       {std::string_view(kPushTempSuffix), std::string_view(kTempSuffix)}) {
    if (EndsWith(temp_path, suffix)) {
      // The name itself must be longer than the suffix, or there is no final file to speak of.
      if (name.size() <= suffix.size()) return std::nullopt;
      // Exactly one suffix is removed and the directory part stays: "dir/a.tmp-lorvane" gives
      // "dir/a", while "dir/.tmp-lorvane" was turned away above.
      return std::string(temp_path.substr(0, temp_path.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

}  // namespace lorvane::indexing
