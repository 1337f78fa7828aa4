#pragma once

// The launch values every helper run and the application server start from: the bundle, the
// three data directories given to the helpers, and the digest of the criteria file. A child's
// program, command line and whole environment are derived from these values alone; nothing of
// the shell's own environment reaches it.

#include "platform/Url.h"

#include <map>
#include <string>
#include <vector>

namespace tb {

// Which helper script a run starts.
enum class SingleHelperRole { setup, recovery, startup, moveRecovery, move };

class SetupSingleLaunch {
public:
  // Stores the values unchanged; `valid()` says whether they may be used.
  SetupSingleLaunch(Url app, Url home, Url temporary, Url control, std::string defaultsSHA256);

  const Url& app() const { return app_; }
  const Url& home() const { return home_; }
  const Url& temporary() const { return temporary_; }
  const Url& control() const { return control_; }
  const std::string& defaultsSHA256() const { return defaultsSHA256_; }

  // True when every location is a sound absolute file path (UTF-8, at most 3500 bytes, no ":"
  // and no ASCII control, lexically absolute, not the root), the bundle's path ends in ".app",
  // the digest is 64 lowercase hexadecimal digits, and no directory is the bundle, lies inside
  // it or contains it. Nothing may be started from values that are not valid.
  bool valid() const;

  // The interpreter inside the bundle.
  std::string program() const;
  // The command line after the program for the setup helper.
  std::vector<std::string> arguments() const;
  // The command line after the program for the given role: the interpreter's isolation options
  // and the script, and for setup and recovery the criteria digest.
  std::vector<std::string> arguments(SingleHelperRole role) const;
  // The complete environment of a helper: exactly fifteen variables, sorted by name.
  std::map<std::string, std::string> environment() const;

  bool operator==(const SetupSingleLaunch&) const = default;

private:
  std::string resources() const;

  Url app_;
  Url home_;
  Url temporary_;
  Url control_;
  std::string defaultsSHA256_;
};

} // namespace tb
