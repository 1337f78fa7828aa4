#pragma once

// The machine's processes as /proc shows them, for tests that look for what a run left behind.
// Every look at another process goes through here: a process can end at any moment, between
// listing /proc and opening its folder or in the middle of a read (the kernel then fails the read
// with ESRCH), and either way it counts as gone, never as an error of the test.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tb {

// One file of a process's /proc folder, opened now and read later.
class ProcessFile {
public:
  // `name` is a path inside /proc/<pid>, such as "cmdline" or "task/<tid>/children".
  ProcessFile(pid_t pid, std::string_view name);
  ~ProcessFile();
  ProcessFile(const ProcessFile&) = delete;
  ProcessFile& operator=(const ProcessFile&) = delete;

  // The whole file; none when the process has gone (before the open or during the read) or the
  // file cannot be read. Reads once.
  std::optional<std::string> read();

private:
  int descriptor_ = -1;
};

// The processes /proc lists now.
std::vector<pid_t> runningProcesses();
// One file of the process; none when it has gone.
std::optional<std::string> processFile(pid_t pid, std::string_view name);
// The command line with its arguments separated by spaces; none when the process has gone. A
// process that has ended but is not yet reaped has an empty one.
std::optional<std::string> processCommandLine(pid_t pid);

// The path of the program the process runs; none when it has gone (or it is not ours to see).
std::optional<std::string> processExecutable(pid_t pid);

struct ProcessStatus {
  char state = 0; // 'R', 'S', 'Z' and so on
  pid_t parent = 0;
  bool operator==(const ProcessStatus&) const = default;
};
// From /proc/<pid>/stat; none when the process has gone.
std::optional<ProcessStatus> processStatus(pid_t pid);
// The direct children of the process, over all its threads; empty when it has gone.
std::vector<pid_t> processChildren(pid_t pid);
// Whether the process ignores `signal` (SigIgn in /proc/<pid>/status); none when it has gone.
std::optional<bool> processIgnores(pid_t pid, int signal);

} // namespace tb
