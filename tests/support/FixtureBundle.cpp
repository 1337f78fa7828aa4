/*
 * Builds and removes temporary application bundles for tests that start helpers, and parses what
 * fixture processes report. createLayout makes a canonical root from mkdtemp, with the bundle,
 * home, temporary, control and scratch directories and an executable copy of the server watcher.
 * create adds the compiled fixture interpreter and the test's scripts. createWithSystemPython
 * instead links the system interpreter and its prefix, and createWithPythonHelpers and
 * createWithDemoScripts build on it by copying their scripts. Each factory returns an error string
 * at the first failure, and the partly built bundle then removes its root when it is destroyed.
 */
#include "support/FixtureBundle.h"

#include "support/ProcessTable.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#ifndef TB_FIXTURE_INTERPRETER
#error "TB_FIXTURE_INTERPRETER must name the built fixture interpreter"
#endif
#ifndef TB_SERVER_WATCH
#error "TB_SERVER_WATCH must name the built server watcher"
#endif
#ifndef TB_DEMO_SCRIPTS
#error "TB_DEMO_SCRIPTS must name the copy of the demo bundle's scripts"
#endif
#if !defined(TB_PYTHON_INTERPRETER) || !defined(TB_PYTHON_PREFIX) || !defined(TB_PYTHON_FIXTURES)
#error                                                                                             \
    "TB_PYTHON_INTERPRETER, TB_PYTHON_PREFIX and TB_PYTHON_FIXTURES must name the Python fixtures"
#endif

namespace tb {
namespace {

namespace fs = std::filesystem;

// Mode rwxr-xr-x: the owner may read, write and run; group and others may read and run.
constexpr fs::perms executable = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;

// Returns true only when the stream stayed good through open, write and close, so a path whose
// directory is missing gives false.
bool writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  return static_cast<bool>(out);
}

// The fixture helpers and the module they share, as tests/fixtures holds them, each with the name
// the bundle gives it.
constexpr std::pair<const char*, const char*> pythonHelpers[] = {
    {"fixture_wire.py", "fixture_wire.py"},
    {"interrupt_counter.py", "interrupt_counter.py"},
    {"library_startup_helper.py", "library_startup_helper.py"},
    {"library_setup_helper.py", "library_setup_helper.py"},
    {"library_recovery_helper.py", "library_recovery_helper.py"},
    {"library_move_helper.py", "library_move_helper.py"},
    {"library_move_recovery_helper.py", "library_move_recovery_helper.py"},
    {"application_server.py", "library_application_entry.py"},
};

} // namespace

// If the temporary directory is reached through a symbolic link, the root names the resolved path,
// so paths built from it match canonical ones.
std::expected<FixtureBundle, std::string> FixtureBundle::createLayout() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error)
    return std::unexpected("no temporary directory: " + error.message());
  // The helpers' destinations are compared with canonical paths, so the root must be one too.
  base = fs::canonical(base, error);
  if (error)
    return std::unexpected("no canonical temporary directory: " + error.message());
  // mkdtemp replaces the trailing XXXXXX in place in pattern's buffer, so pattern then holds the
  // created directory's name.
  std::string pattern = (base / "tallowbrook-fixture-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    return std::unexpected("mkdtemp failed for " + pattern);
  // From here the bundle owns the root, so any early return below destroys it and removes what was
  // made.
  FixtureBundle bundle(pattern);

  for (const std::string& directory :
       {bundle.app() + "/Contents/MacOS", bundle.resources(), bundle.home(), bundle.temporary(),
        bundle.control(), bundle.root() + "/files"}) {
    // create_directories also makes missing parents, so the first entry creates the .app bundle
    // itself along with Contents/MacOS.
    if (fs::create_directories(directory, error); error)
      return std::unexpected("cannot create " + directory + ": " + error.message());
  }
  // Beside the interpreter, where the shell looks for it: no server starts without it.
  if (fs::copy_file(TB_SERVER_WATCH, bundle.watcher(), error); error)
    return std::unexpected("cannot copy the server watcher: " + error.message());
  fs::permissions(bundle.watcher(), executable, error);
  if (error)
    return std::unexpected("cannot make the server watcher executable: " + error.message());
  return bundle;
}

std::expected<FixtureBundle, std::string>
FixtureBundle::create(const std::map<std::string, std::string>& scripts) {
  auto created = createLayout();
  if (!created)
    return created;
  FixtureBundle bundle = std::move(*created);
  std::error_code error;
  if (fs::create_directories(bundle.runtime(), error); error)
    return std::unexpected("cannot create " + bundle.runtime() + ": " + error.message());
  if (fs::copy_file(TB_FIXTURE_INTERPRETER, bundle.program(), error); error)
    return std::unexpected("cannot copy the fixture interpreter: " + error.message());
  fs::permissions(bundle.program(), executable, error);
  if (error)
    return std::unexpected("cannot make the interpreter executable: " + error.message());
  // Scripts are written in the map's key order; the first that fails ends creation with its
  // message, and the bundle is removed.
  for (const auto& [name, text] : scripts) {
    if (auto written = bundle.writeScript(name, text); !written)
      return std::unexpected(written.error());
  }
  return bundle;
}

std::expected<FixtureBundle, std::string> FixtureBundle::createWithSystemPython() {
  auto created = createLayout();
  if (!created)
    return created;
  FixtureBundle bundle = std::move(*created);
  std::error_code error;
  // The program is a file link to the interpreter; the runtime is a directory link to its prefix.
  if (fs::create_symlink(TB_PYTHON_INTERPRETER, bundle.program(), error); error)
    return std::unexpected("cannot link the interpreter: " + error.message());
  if (fs::create_directory_symlink(TB_PYTHON_PREFIX, bundle.runtime(), error); error)
    return std::unexpected("cannot link the runtime home: " + error.message());
  return bundle;
}

std::expected<FixtureBundle, std::string>
FixtureBundle::createWithPythonHelpers(std::string_view scenario) {
  auto created = createWithSystemPython();
  if (!created)
    return created;
  FixtureBundle bundle = std::move(*created);
  std::error_code error;
  // Each entry pairs a fixture's file with its name in the bundle; only the application server is
  // renamed, becoming the entry script.
  for (const auto& [fixture, name] : pythonHelpers) {
    const fs::path source = fs::path(TB_PYTHON_FIXTURES) / fixture;
    if (fs::copy_file(source, bundle.script(name), error); error)
      return std::unexpected("cannot copy " + source.string() + ": " + error.message());
  }
  // The modules the fixtures share with the demo bundle's scripts.
  for (const char* module : {"library_wire.py", "library_store.py"}) {
    const fs::path source = fs::path(TB_DEMO_SCRIPTS) / module;
    if (fs::copy_file(source, bundle.script(module), error); error)
      return std::unexpected("cannot copy " + source.string() + ": " + error.message());
  }
  // With an empty scenario no scenario.json is written at all.
  if (!scenario.empty()) {
    if (auto written = bundle.writeScenario(scenario); !written)
      return std::unexpected(written.error());
  }
  return bundle;
}

std::expected<FixtureBundle, std::string> FixtureBundle::createWithDemoScripts() {
  auto created = createWithSystemPython();
  if (!created)
    return created;
  FixtureBundle bundle = std::move(*created);
  std::error_code error;
  // Copies the scripts' directory tree into the resources directory that the layout already
  // created.
  fs::copy(TB_DEMO_SCRIPTS, bundle.resources(), fs::copy_options::recursive, error);
  if (error)
    return std::unexpected("cannot copy the demo scripts: " + error.message());
  return bundle;
}

SetupSingleLaunch FixtureBundle::launch() const {
  return SetupSingleLaunch(Url::fileWithPath(app()), Url::fileWithPath(home()),
                           Url::fileWithPath(temporary()), Url::fileWithPath(control()),
                           std::string(defaultsSHA256));
}

// Lists every running process and matches by substring, so any command line containing the root
// counts. A process whose command line cannot be read does not count.
bool FixtureBundle::processesRunning() const {
  return std::ranges::any_of(runningProcesses(), [this](pid_t pid) {
    const auto commandLine = processCommandLine(pid);
    return commandLine && commandLine->find(root_) != std::string::npos;
  });
}

std::expected<void, std::string> FixtureBundle::writeScenario(std::string_view json) const {
  // An empty text removes the file; fs::remove reports no error when the file is already absent,
  // so removing twice succeeds.
  if (json.empty()) {
    std::error_code error;
    if (fs::remove(script("scenario.json"), error); error)
      return std::unexpected("cannot remove the scenario: " + error.message());
    return {};
  }
  if (!writeFile(script("scenario.json"), std::string(json)))
    return std::unexpected("cannot write the scenario");
  return {};
}

std::expected<void, std::string> FixtureBundle::writeScript(std::string_view name,
                                                            const std::string& text) const {
  if (!writeFile(script(name), text))
    return std::unexpected("cannot write script " + std::string(name));
  return {};
}

// The moved-from bundle keeps an empty root, which its destructor takes as nothing to remove. This
// is what lets the factories return bundles by value.
FixtureBundle::FixtureBundle(FixtureBundle&& other) noexcept
    : root_(std::exchange(other.root_, std::string())) {}

FixtureBundle::~FixtureBundle() {
  if (root_.empty())
    return;
  std::error_code ignored;
  // Errors are ignored so that the destructor never throws; anything left over stays in the
  // temporary directory.
  fs::remove_all(root_, ignored);
}

std::vector<std::string> FixtureBundle::arguments(std::string_view scriptName,
                                                  const std::vector<std::string>& extra) const {
  // In Python these flags skip the user site directory, keep the script's directory off the front
  // of sys.path and write no bytecode files.
  std::vector<std::string> result{"-s", "-P", "-B", script(scriptName)};
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// Each line is one tagged record: its first word picks the field and the rest of the line, spaces
// included, is the value. An unknown tag, an empty line included, makes the whole text not a
// report.
std::optional<FixtureReport> FixtureReport::parse(std::string_view text) try {
  FixtureReport report;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string rest = line;
    // Removes and returns the first space-separated word; with no space the whole rest is the word
    // and rest becomes empty. For example, "fd 3 file 1:2" yields "fd", then "3", then "file",
    // leaving "1:2".
    auto take = [&rest] {
      std::size_t space = rest.find(' ');
      std::string word = rest.substr(0, space);
      rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
      return word;
    };
    const std::string tag = take();
    if (tag == "arg") {
      // Arguments must arrive with indexes 0, 1, 2 and so on in order; a repeated or skipped index
      // makes the text not a report.
      if (std::stoul(take()) != report.arguments.size())
        return std::nullopt;
      report.arguments.push_back(rest);
    } else if (tag == "env") {
      report.environment.push_back(rest);
    } else if (tag == "fd") {
      const int fd = std::stoi(take());
      std::string kind = take();
      // A repeated descriptor or signal replaces the earlier entry.
      report.descriptors[fd] = Descriptor{kind, rest};
    } else if (tag == "signal") {
      std::string name = take();
      report.signals[name] = rest;
    } else if (tag == "blocked") {
      std::istringstream numbers(rest);
      int signal = 0;
      // Reads whitespace-separated numbers until the first one that does not parse; an empty list
      // is allowed.
      while (numbers >> signal)
        report.blocked.push_back(signal);
    } else {
      return std::nullopt;
    }
  }
  // std::stoul and std::stoi throw invalid_argument or out_of_range, both derived from
  // logic_error, so an overlong number lands here too.
  return report;
} catch (const std::logic_error&) {
  // A number that does not parse: not a report.
  return std::nullopt;
}

// Polls every 2 ms and returns whatever the file holds at the first open that succeeds, even empty
// contents. With a limit of zero it tries exactly once.
std::optional<std::string> waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream contents;
      contents << in.rdbuf();
      return contents.str();
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

} // namespace tb
