#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace lorvane::platform {

// Where the start-on-boot entry lives and what it starts.
struct AutostartOptions {
  // The user's configuration directory ($XDG_CONFIG_HOME, else ~/.config).
  std::filesystem::path config_home;
  // Absolute path of the program to start at logon.
  std::filesystem::path executable;
};

// The options of the running program: the configuration directory from the environment and the
// running executable. Fails when neither $XDG_CONFIG_HOME nor $HOME is set, or the executable's
// path cannot be read.
Result<AutostartOptions> DefaultAutostartOptions();

// The XDG autostart entry file: <config_home>/autostart/lorvane.desktop.
std::filesystem::path AutostartEntryPath(const AutostartOptions& options);

// The text of the desktop entry; its Exec line is the executable's absolute path in double
// quotes, escaped so that blanks, quotes, backslashes, dollars and percent signs survive.
std::string DesktopEntryText(const std::filesystem::path& executable);

// Registers (enabled) or removes the running program in the user's programs started at logon.
// On Linux this writes or deletes the XDG autostart entry; removing an entry that does not exist
// is no error. Enabling twice leaves one entry. The Windows counterpart of this seam sets or
// deletes the value "Lorvane" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run, holding
// the quoted absolute path of the running executable (a missing value on removal is no error).
Status SetStartOnBoot(bool enabled);
Status SetStartOnBoot(bool enabled, const AutostartOptions& options);

}  // namespace lorvane::platform
