#include "helpers/SetupSingleLaunch.h"

#include "helpers/SetupPath.h"
#include "platform/HexDigit.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace tb {
namespace {

// The path of a location that passes the location test, or no value.
std::optional<std::string> soundLocationPath(const Url& location) {
  if (!location.isFileUrl()) {
    return std::nullopt;
  }
  std::optional<std::string> path = location.path();
  if (!path || !SetupPath::isSoundLocation(*path)) {
    return std::nullopt;
  }
  return path;
}

bool isLowercaseHexDigest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), isLowercaseHexDigit);
}

std::vector<std::string_view> components(std::string_view absolutePath) {
  std::vector<std::string_view> result;
  std::string_view rest = absolutePath.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    result.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      return result;
    }
    rest.remove_prefix(slash + 1);
  }
}

// Whether two sound absolute paths name the same folder or one lies inside the other. The paths
// are compared component by component under canonical equivalence: a plain textual prefix test
// on whole characters would miss a directory such as "<bundle>/\u0301x", whose first character
// after the bundle path is "/" joined with a combining mark, although it lies inside the bundle.
bool overlap(std::string_view a, std::string_view b) {
  const auto left = components(a);
  const auto right = components(b);
  const std::size_t shared = std::min(left.size(), right.size());
  for (std::size_t index = 0; index < shared; ++index) {
    if (!TextRules::canonicallyEqual(left[index], right[index])) {
      return false;
    }
  }
  return true;
}

std::string_view scriptName(SingleHelperRole role) {
  switch (role) {
  case SingleHelperRole::setup:
    return "/library_setup_helper.py";
  case SingleHelperRole::recovery:
    return "/library_recovery_helper.py";
  case SingleHelperRole::startup:
    return "/library_startup_helper.py";
  case SingleHelperRole::moveRecovery:
    return "/library_move_recovery_helper.py";
  case SingleHelperRole::move:
    return "/library_move_helper.py";
  }
  return {};
}

} // namespace

SetupSingleLaunch::SetupSingleLaunch(Url app, Url home, Url temporary, Url control,
                                     std::string defaultsSHA256)
    : app_(std::move(app)), home_(std::move(home)), temporary_(std::move(temporary)),
      control_(std::move(control)), defaultsSHA256_(std::move(defaultsSHA256)) {}

bool SetupSingleLaunch::valid() const {
  const auto app = soundLocationPath(app_);
  const auto home = soundLocationPath(home_);
  const auto temporary = soundLocationPath(temporary_);
  const auto control = soundLocationPath(control_);
  if (!app || !home || !temporary || !control) {
    return false;
  }
  if (!TextRules::hasSuffix(*app, ".app") || !isLowercaseHexDigest(defaultsSHA256_)) {
    return false;
  }
  // The three directories may share a folder with each other, never with the bundle.
  return !overlap(*home, *app) && !overlap(*temporary, *app) && !overlap(*control, *app);
}

std::string SetupSingleLaunch::resources() const {
  return app_.pathBytes() + "/Contents/Resources/Tallowbrook";
}

std::string SetupSingleLaunch::program() const {
  return app_.pathBytes() + "/Contents/MacOS/python3.14";
}

std::vector<std::string> SetupSingleLaunch::arguments() const {
  return arguments(SingleHelperRole::setup);
}

std::vector<std::string> SetupSingleLaunch::arguments(SingleHelperRole role) const {
  // No user site directory, nothing prepended to the module path, no bytecode written.
  std::vector<std::string> result{"-s", "-P", "-B", resources() + std::string(scriptName(role))};
  if (role == SingleHelperRole::setup || role == SingleHelperRole::recovery) {
    result.push_back("--defaults-sha256");
    result.push_back(defaultsSHA256_);
  }
  return result;
}

std::map<std::string, std::string> SetupSingleLaunch::environment() const {
  const std::string resourcesPath = resources();
  return {
      {"HOME", home_.pathBytes()},
      {"TMPDIR", temporary_.pathBytes()},
      {"PATH", "/usr/bin:/bin"},
      {"LC_ALL", "C"},
      {"PYTHONHOME", app_.pathBytes() + "/Contents/Resources/Runtime"},
      {"PYTHONPATH", resourcesPath},
      {"PYTHONNOUSERSITE", "1"},
      {"PYTHONSAFEPATH", "1"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"OMP_NUM_THREADS", "1"},
      {"OPENBLAS_NUM_THREADS", "1"},
      {"NUMBA_NUM_THREADS", "1"},
      {"TALLOWBROOK_PATH_MODE", "release"},
      {"TALLOWBROOK_RESOURCE_ROOT", resourcesPath},
      {"TALLOWBROOK_CONTROL_ROOT", control_.pathBytes()},
  };
}

} // namespace tb
