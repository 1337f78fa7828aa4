/*
 * Runs the fixture server script under the configured interpreter with files in a temporary
 * folder, then polls the port file the script writes until a valid port appears, the server exits
 * or the limit passes. The server's standard input is a pipe whose write end this object keeps,
 * and its standard output goes to /dev/null. The destructor closes that pipe, sends SIGTERM and
 * reaps the process. The request log is read back from its file, and the expected export is
 * rebuilt from a fixed alphabet.
 */
#include "support/DashboardServer.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tb {

DashboardServer::DashboardServer(std::string_view scenario, std::chrono::milliseconds limit) {
  // Without a folder there is nowhere for the port file, so no process starts and port_ stays 0.
  if (folder_.path().empty())
    return;
  const std::string script = std::string(TB_PYTHON_FIXTURES) + "/application_dashboard_server.py";
  const std::string portFile = folder_ / "port";
  const std::string logFile = folder_ / "requests";
  std::string scenarioText(scenario);
  std::string interpreter = TB_PYTHON_INTERPRETER;
  char* arguments[] = {interpreter.data(),
                       const_cast<char*>(script.c_str()),
                       const_cast<char*>(portFile.c_str()),
                       const_cast<char*>(logFile.c_str()),
                       scenarioText.data(),
                       nullptr};
  // The server reads its standard input until it ends: when this process goes, however it goes,
  // the pipe's last writer goes with it and the server ends too.
  int lifeline[2];
  if (pipe2(lifeline, O_CLOEXEC) != 0)
    return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int spawned =
      posix_spawn(&pid_, interpreter.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(lifeline[0]);
  lifeline_ = lifeline[1];
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(portFile);
    unsigned port = 0;
    // A missing or empty file fails the read and the loop tries again, and 0 or a value over 65535
    // is not taken as a port.
    if (in >> port && port > 0 && port <= 65535) {
      port_ = static_cast<std::uint16_t>(port);
      return;
    }
    int status = 0;
    // A server that exits before writing its port is reaped here, so the destructor never signals
    // a pid that is already gone.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DashboardServer::~DashboardServer() {
  if (lifeline_ >= 0)
    close(lifeline_);
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string DashboardServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> DashboardServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(folder_ / "requests");
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string DashboardServer::sentExport(std::size_t size) {
  // As the script makes it: this alphabet over and over.
  constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  std::string bytes;
  bytes.reserve(size);
  for (std::size_t index = 0; index < size; ++index)
    bytes += alphabet[index % alphabet.size()];
  return bytes;
}

} // namespace tb
