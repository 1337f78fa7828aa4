/*
 * Reads /proc to list processes and read their files, turning a process that ends while being
 * looked at into an empty answer rather than an error. ProcessFile opens one file at construction
 * and reads it once; each free function makes one, reads it and parses the text.
 */
#include "support/ProcessTable.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace tb {
namespace {

// The names in a folder of /proc. A folder whose process ends while it is listed just ends the
// list: the increment that meets the error must not throw.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overloads keep both the constructor and the increment from throwing; any error
  // just stops the loop with the names found so far.
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error))
    names.push_back(entry->path().filename().string());
  return names;
}

} // namespace

ProcessFile::ProcessFile(pid_t pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

ProcessFile::~ProcessFile() {
  if (descriptor_ >= 0)
    close(descriptor_);
}

std::optional<std::string> ProcessFile::read() {
  if (descriptor_ < 0)
    return std::nullopt;
  std::string contents;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(descriptor_, buffer, sizeof buffer);
    if (count > 0) {
      contents.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      // A read of zero bytes is end of file; EINTR retries the read.
      break;
    } else if (errno != EINTR) {
      // ESRCH: the process ended since the open.
      contents.clear();
      close(descriptor_);
      descriptor_ = -1;
      return std::nullopt;
    }
  }
  close(descriptor_);
  descriptor_ = -1;
  return contents;
}

std::vector<pid_t> runningProcesses() {
  std::vector<pid_t> found;
  for (const std::string& name : namesIn("/proc")) {
    // Only all-digit names are process folders; names such as self are skipped.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

std::optional<std::string> processFile(pid_t pid, std::string_view name) {
  return ProcessFile(pid, name).read();
}

std::optional<bool> processIgnores(pid_t pid, int signal) {
  const auto status = processFile(pid, "status");
  const std::string_view field = "\nSigIgn:\t";
  // A missing file and a missing field both give none.
  const std::size_t at = status ? status->find(field) : std::string::npos;
  if (at == std::string::npos)
    return std::nullopt;
  // Sixteen hex digits, the lowest bit for signal 1.
  const unsigned long long mask = std::stoull(status->substr(at + field.size(), 16), nullptr, 16);
  // For signal 15 the shift is 14, so the answer is bit 14 of the mask.
  return ((mask >> (signal - 1)) & 1U) != 0;
}

std::optional<std::string> processCommandLine(pid_t pid) {
  auto command = processFile(pid, "cmdline");
  if (command) {
    // The arguments end in NUL bytes each.
    if (!command->empty() && command->back() == '\0')
      command->pop_back();
    // For the arguments ls and -l the file holds ls, NUL, -l, NUL; dropping the last NUL and
    // replacing the other gives "ls -l".
    std::ranges::replace(*command, '\0', ' ');
  }
  return command;
}

std::optional<std::string> processExecutable(pid_t pid) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error)
    return std::nullopt;
  return path.string();
}

std::optional<ProcessStatus> processStatus(pid_t pid) {
  const auto stat = processFile(pid, "stat");
  if (!stat)
    return std::nullopt;
  // The command may hold spaces and parentheses: the fields after it start past the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  ProcessStatus status;
  // After the closing parenthesis the first two fields are the state letter and the parent id.
  if (!(fields >> status.state >> status.parent))
    return std::nullopt;
  return status;
}

std::vector<pid_t> processChildren(pid_t pid) {
  std::vector<pid_t> found;
  // Each thread keeps its own children file, so the lists of all threads are joined.
  for (const std::string& task : namesIn("/proc/" + std::to_string(pid) + "/task")) {
    const auto list = processFile(pid, "task/" + task + "/children");
    if (!list)
      continue;
    std::istringstream ids(*list);
    pid_t child = 0;
    while (ids >> child)
      found.push_back(child);
  }
  return found;
}

} // namespace tb
