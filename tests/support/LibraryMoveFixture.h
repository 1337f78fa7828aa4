#pragma once

// A library for the fixture move helper to move: a folder of files beside a fixture bundle,
// recorded in the bundle's control root as the setup helper records the library it created. And
// what a test needs to compare a library before and after.

#include "helpers/SetupSingleLaunch.h"
#include "support/FixtureBundle.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>

namespace tb {

// The launch values of helpers in the bundle.
SetupSingleLaunch fixtureLaunch(const FixtureBundle& bundle);

struct FixtureLibrary {
  std::string path;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// Writes `files` files of `fileBytes` bytes each, spread over a few folders, under `path` (which
// must not exist), and records `path` as the library in the control root.
std::expected<FixtureLibrary, std::string> writeFixtureLibrary(const FixtureBundle& bundle,
                                                               const std::string& path,
                                                               std::size_t files,
                                                               std::size_t fileBytes);

// The library the control root records, or none.
std::string recordedLibrary(const FixtureBundle& bundle);

// Every entry under `root` by relative path: for a file its bytes and its modification time, for
// a folder "folder". Equal snapshots mean nothing was added, removed or written.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot snapshotTree(const std::string& root);

} // namespace tb
