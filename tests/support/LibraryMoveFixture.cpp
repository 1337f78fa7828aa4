/*
 * Builds and inspects fixture libraries for move tests. writeFixtureLibrary fills a fresh folder
 * with patterned files and writes its path as JSON into the bundle's library record.
 * recordedLibrary reads that path back by plain text search. snapshotTree captures each entry's
 * modification time and bytes, so a test can compare two snapshots. fixtureLaunch turns the
 * bundle's paths into the helpers' launch values.
 */
#include "support/LibraryMoveFixture.h"

#include "platform/Url.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tb {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, because nothing can be read from its stream
// buffer.
std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

// Each bundle path is passed as a file URL, together with the bundle's default checksum.
SetupSingleLaunch fixtureLaunch(const FixtureBundle& bundle) {
  return SetupSingleLaunch(Url::fileWithPath(bundle.app()), Url::fileWithPath(bundle.home()),
                           Url::fileWithPath(bundle.temporary()),
                           Url::fileWithPath(bundle.control()),
                           std::string(FixtureBundle::defaultsSHA256));
}

std::expected<FixtureLibrary, std::string> writeFixtureLibrary(const FixtureBundle& bundle,
                                                               const std::string& path,
                                                               std::size_t files,
                                                               std::size_t fileBytes) {
  std::error_code error;
  if (fs::exists(path, error))
    return std::unexpected(path + " exists already");
  FixtureLibrary library{path, files, 0};
  for (std::size_t i = 0; i < files; ++i) {
    // Files cycle over seven folders: item 9 lands in album-2, since 9 % 7 is 2.
    const fs::path folder = fs::path(path) / ("album-" + std::to_string(i % 7));
    if (fs::create_directories(folder, error); error)
      return std::unexpected("cannot create " + folder.string() + ": " + error.message());
    std::string contents(fileBytes, '\0');
    for (std::size_t b = 0; b < fileBytes; ++b)
      contents[b] = static_cast<char>((i * 131 + b * 7) & 0xFF);
    std::ofstream out(folder / ("item-" + std::to_string(i) + ".dat"), std::ios::binary);
    out << contents;
    if (!out)
      return std::unexpected("cannot write into " + folder.string());
    library.bytes += fileBytes;
  }
  // Truncation means the record holds this library alone, whatever it held before.
  std::ofstream record(bundle.libraryRecord(), std::ios::binary | std::ios::trunc);
  record << R"({"canonical_path":")" << path << "\"}\n";
  if (!record)
    return std::unexpected("cannot record the library");
  return library;
}

std::string recordedLibrary(const FixtureBundle& bundle) {
  const std::string record = contentsOf(bundle.libraryRecord());
  const std::string key = R"("canonical_path":")";
  // A plain search, not a JSON parse. The value runs from just after the key to the next quote. A
  // missing key or an unterminated value gives an empty string.
  const std::size_t start = record.find(key);
  if (start == std::string::npos)
    return {};
  const std::size_t end = record.find('"', start + key.size());
  return end == std::string::npos ? std::string()
                                  : record.substr(start + key.size(), end - start - key.size());
}

TreeSnapshot snapshotTree(const std::string& root) {
  TreeSnapshot snapshot;
  std::error_code error;
  // Passing `error` to the iterator and to increment ends the walk at the first failure instead of
  // throwing; the entries found so far are kept.
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      snapshot[relative] = "folder";
      continue;
    }
    struct stat status {};
    // lstat reads a link's own time rather than its target's. An entry it cannot stat is left out
    // of the snapshot.
    if (::lstat(it->path().c_str(), &status) != 0)
      continue;
    // The value is the time as seconds.nanoseconds, a colon, then the bytes, e.g. "12.5:abc", so a
    // change to either makes the snapshots differ.
    snapshot[relative] = std::to_string(status.st_mtim.tv_sec) + "." +
                         std::to_string(status.st_mtim.tv_nsec) + ":" + contentsOf(it->path());
  }
  return snapshot;
}

} // namespace tb
