/*
 * Spawns the program with this process's environment, its standard output and error joined into
 * one pipe, then reads the pipe to its end and reaps the child for its exit code.
 */
#include "support/CommandOutcome.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tb {

CommandOutcome runCollectingOutput(const std::vector<std::string>& command) {
  // O_CLOEXEC keeps both original ends out of the new program, while the copies made onto
  // descriptors 1 and 2 lose the flag and stay open in the child.
  int pipeEnds[2];
  if (command.empty() || pipe2(pipeEnds, O_CLOEXEC) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  std::vector<char*> argv;
  for (const std::string& argument : command)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child may hold a write end now, because if the parent kept one the read loop below
  // would never see end of file.
  close(pipeEnds[1]);
  CommandOutcome outcome;
  char buffer[4096];
  // Draining the pipe before waiting keeps a child whose output outgrows the pipe from blocking
  // forever.
  for (ssize_t count; (count = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    outcome.output.append(buffer, static_cast<std::size_t>(count));
  close(pipeEnds[0]);
  int status = 0;
  if (spawned == 0) {
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == pid && WIFEXITED(status))
      outcome.status = WEXITSTATUS(status);
  }
  return outcome;
}

} // namespace tb
