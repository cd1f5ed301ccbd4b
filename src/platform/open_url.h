#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "util/task_group.h"

namespace lorvane::platform {

// True when `url` starts with "http://" or "https://" (case-sensitive). Only such links are
// handed to the desktop.
bool HasWebScheme(std::string_view url);

// Opens a web link with the desktop's handler. Implementations return once the handler has been
// started; they never wait for it to finish.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status OpenURL(const std::string& url) = 0;
  // Shows a local directory (an absolute path the caller has checked) in the desktop's file
  // manager. Openers that cannot do so refuse.
  virtual Status OpenDirectory(const std::string& path) {
    return Error::Invalid("opening directories is not supported: " + path);
  }
};

// Starts a program with the URL as its one argument (no shell is involved, so the URL's text is
// never interpreted). On Linux the program is xdg-open. The Windows counterpart of this seam
// starts rundll32 with the two arguments "url.dll,FileProtocolHandler" and the URL.
//
// A URL without a web scheme is refused before anything starts. Finished handlers are reaped by
// a task of the opener; the destructor stops waiting for handlers still running.
class SystemUrlOpener : public UrlOpener {
 public:
  // `program` is looked up in PATH when it has no slash; `leading_args` come before the URL.
  explicit SystemUrlOpener(std::string program = "xdg-open",
                           std::vector<std::string> leading_args = {});
  ~SystemUrlOpener() override;

  Status OpenURL(const std::string& url) override;
  // Starts the same program with the directory as its argument; `path` must be absolute.
  Status OpenDirectory(const std::string& path) override;

 private:
  // Starts the program with `arg` after the leading arguments, without waiting for it.
  Status start(const std::string& arg);
  const std::string program_;
  const std::vector<std::string> leading_args_;
  util::TaskGroup reapers_{"API"};
};

}  // namespace lorvane::platform
