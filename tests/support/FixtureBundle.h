#pragma once

// A temporary application bundle for tests that start real helpers. The home, temporary and
// control directories lie beside the bundle, never inside it. Everything is removed with the
// object. Two kinds:
// - create(): the interpreter is the compiled fixture program (tests/fixtures/
//   fixture_interpreter.cpp), which runs the command script it is given; the scripts come from
//   the test.
// - createWithPythonHelpers(): the interpreter is the system's python3 and the runtime home its
//   prefix (both symbolic links), and the resources hold the Python fixture helpers of
//   tests/fixtures, which speak the routing, setup, recovery, move and move-recovery protocols,
//   and the fixture application server as the entry script; scenario.json beside them chooses how
//   they behave (described in fixture_wire.py and application_server.py).
// - createWithDemoScripts(): the same interpreter, with the demo bundle's own scripts.

#include "helpers/SetupSingleLaunch.h"

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tb {

class FixtureBundle {
public:
  // Writes `<temporary>/Tallowbrook.app/Contents/{MacOS/python3.14,
  // MacOS/server-watch, Resources/Runtime, Resources/Tallowbrook/<name>}` with one
  // script file per entry, and the directories beside it.
  static std::expected<FixtureBundle, std::string>
  create(const std::map<std::string, std::string>& scripts);

  // `scenario` becomes scenario.json; none when empty.
  static std::expected<FixtureBundle, std::string>
  createWithPythonHelpers(std::string_view scenario = {});

  // Like createWithPythonHelpers, with the demo bundle's scripts (demo/scripts) as resources.
  static std::expected<FixtureBundle, std::string> createWithDemoScripts();

  // Adds or replaces one script, for scripts that name paths inside the bundle's root.
  std::expected<void, std::string> writeScript(std::string_view name,
                                               const std::string& text) const;

  FixtureBundle(FixtureBundle&& other) noexcept;
  FixtureBundle& operator=(FixtureBundle&&) = delete;
  FixtureBundle(const FixtureBundle&) = delete;
  FixtureBundle& operator=(const FixtureBundle&) = delete;
  ~FixtureBundle();

  const std::string& root() const { return root_; }
  std::string app() const { return root_ + "/Tallowbrook.app"; }
  std::string program() const { return app() + "/Contents/MacOS/python3.14"; }
  // The server's watcher of this build, beside the interpreter.
  std::string watcher() const { return app() + "/Contents/MacOS/server-watch"; }
  std::string runtime() const { return app() + "/Contents/Resources/Runtime"; }
  std::string resources() const { return app() + "/Contents/Resources/Tallowbrook"; }
  std::string script(std::string_view name) const { return resources() + "/" + std::string(name); }
  std::string home() const { return root_ + "/home"; }
  std::string temporary() const { return root_ + "/temporary"; }
  std::string control() const { return root_ + "/control"; }
  // Replaces the fixture helpers' scenario.json; an empty text removes it (the defaults).
  std::expected<void, std::string> writeScenario(std::string_view json) const;
  // Where the fixture setup helper records the library it created, and the routing helper looks.
  std::string libraryRecord() const { return control() + "/library.json"; }
  // A path in a scratch directory for reports and process-id files the fixtures write.
  std::string file(std::string_view name) const { return root_ + "/files/" + std::string(name); }

  // The interpreter's command line for a script: "-s", "-P", "-B", the script's path, `extra`.
  std::vector<std::string> arguments(std::string_view scriptName,
                                     const std::vector<std::string>& extra = {}) const;

  // Whether any process runs a program or script of this bundle: a helper's command line names
  // the bundle's root, which nothing outside the test that made the bundle shares.
  bool processesRunning() const;

  // Launch values of helpers in this bundle, with its three directories and the digest below.
  SetupSingleLaunch launch() const;

  // A well-formed criteria digest for launch values built on this bundle.
  static constexpr std::string_view defaultsSHA256 =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

private:
  explicit FixtureBundle(std::string root) : root_(std::move(root)) {}
  // The directories of both kinds and the server's watcher, in a new temporary root; the
  // interpreter and the runtime home are left to the kind.
  static std::expected<FixtureBundle, std::string> createLayout();
  // The layout with the system's python3 as the interpreter and its prefix as the runtime home.
  static std::expected<FixtureBundle, std::string> createWithSystemPython();
  std::string root_;
};

// What a fixture's `report` command wrote.
struct FixtureReport {
  struct Descriptor {
    std::string kind;
    std::string identity; // device:inode
  };

  std::vector<std::string> arguments;
  std::vector<std::string> environment; // NAME=VALUE, in the order the process received them
  std::map<int, Descriptor> descriptors;
  std::map<std::string, std::string> signals; // TERM -> default, ignore or handler
  std::vector<int> blocked;

  static std::optional<FixtureReport> parse(std::string_view text);
};

// The file's contents once it exists, polling until `limit` has passed; none if it never appears.
std::optional<std::string> waitForFile(const std::string& path,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace tb
