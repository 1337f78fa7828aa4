/*
 * Builds a throwaway application bundle in a temporary folder, writes its files with fixed modes
 * and seals it with a freshly generated key pair, so tests can check sealing and release startup
 * against it. Small file helpers sit beside it, and system() points a ReleaseSystem at the
 * bundle's paths.
 */
#include "support/SealedBundle.h"

#include "bundle/BundleSealing.h"
#include "shell/bundle/ReleaseFiles.h"
#include "support/StartupProfileFixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tb {
namespace {

namespace fs = std::filesystem;

} // namespace

bool writeFile(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  // The state is read after close, so a failure while flushing also gives false.
  return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
  // Copied through the stream buffer: a read that fails part way (a folder, a process's file
  // under /proc whose process has gone) ends the copy instead of throwing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A path that cannot be opened yields an empty string.
  return text.str();
}

std::expected<SealedBundle, std::string> SealedBundle::create() {
  // The profile is built to name the SHA-256 of criteria, the same text written to the criteria
  // file below.
  return create(StartupProfileFixture::document(ReleaseFiles::sha256(criteria)));
}

const SealedBundle& SealedBundle::shared() {
  // Made once, on first use; if creation fails the error is thrown, and C++ retries the
  // initialization on the next call.
  static const SealedBundle bundle = [] {
    auto made = create();
    if (!made)
      throw std::runtime_error(made.error());
    return std::move(*made);
  }();
  return bundle;
}

std::expected<SealedBundle, std::string> SealedBundle::create(const nlohmann::json& profile) {
  SealedBundle bundle;
  // An empty root path means the temporary folder could not be made.
  if (bundle.root_.path().empty())
    return std::unexpected("cannot make a temporary folder");
  std::error_code error;
  const std::string contents = bundle.app() + "/Contents";
  for (const std::string& folder :
       {contents + "/MacOS", contents + "/Resources/Runtime/lib", bundle.resources(),
        bundle.accountHome(), bundle.userTemporary()}) {
    if (fs::create_directories(folder, error); error)
      return std::unexpected("cannot create " + folder + ": " + error.message());
  }
  const auto mode = [&](const std::string& path, fs::perms perms) {
    fs::permissions(path, perms, error);
    return !error;
  };
  // shared is mode 0755, and readable below is 0644.
  const fs::perms shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  // The home gets 0755 and the temporary folder 0700.
  if (!mode(bundle.accountHome(), shared) || !mode(bundle.userTemporary(), fs::perms::owner_all))
    return std::unexpected("cannot set the folders' modes");

  struct File {
    std::string path;
    std::string contents;
  } const files[] = {
      {bundle.program(), "#!/bin/sh\n# stands in for the shell\n"},
      {contents + "/MacOS/python3.14", "#!/bin/sh\n# stands in for the interpreter\n"},
      {contents + "/MacOS/server-watch", "#!/bin/sh\n# stands in for the watcher\n"},
      {contents + "/Resources/Runtime/lib/runtime.py", "ANSWER = 42\n"},
      {bundle.profile(), StartupProfileFixture::text(profile)},
      {bundle.criteriaFile(), std::string(criteria)},
      {bundle.resources() + "/library_startup_helper.py", "print('startup')\n"},
  };
  for (const File& file : files) {
    if (!writeFile(file.path, file.contents))
      return std::unexpected("cannot write " + file.path);
  }
  // Modes of their own, whatever the umask: the seal records them.
  const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::others_read;
  // Every entry under the app gets its mode: folders and files whose parent folder is MacOS get
  // 0755, the rest 0644; an iteration error ends the loop and is reported after it.
  for (auto it = fs::recursive_directory_iterator(bundle.app(), error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const bool folderOrProgram =
        it->is_directory() || it->path().parent_path().filename() == "MacOS";
    if (!mode(it->path().string(), folderOrProgram ? shared : readable))
      return std::unexpected("cannot set the mode of " + it->path().string());
  }
  if (error)
    return std::unexpected("cannot list the bundle: " + error.message());
  auto keys = BundleSealing::generateKeyPair();
  if (!keys)
    return std::unexpected(keys.error());
  bundle.privateKey_ = keys->privateKey;
  bundle.publicKey_ = keys->publicKey;
  // Sealing comes last, after every file and mode is in place, since the seal records them; a test
  // that changes a file can call reseal() to seal again.
  if (auto sealed = bundle.reseal(); !sealed)
    return std::unexpected(sealed.error());
  return bundle;
}

std::expected<void, std::string> SealedBundle::reseal() const {
  return BundleSealing::seal(app(), privateKey_);
}

ReleaseSystem SealedBundle::system() const {
  ReleaseSystem system = ReleaseSystem::current();
  system.executable = [program = program()] { return std::optional(program); };
  system.runningImage = program();
  // Each lambda ignores the uid it is given and returns the bundle's folder.
  system.accountHome = [home = accountHome()](uid_t) { return std::optional(home); };
  system.userTemporary = [run = userTemporary()](uid_t) { return std::optional(run); };
  return system;
}

} // namespace tb
