/*
 * Builds the values the server tests share: a profile taken from the startup-profile fixture with
 * a tool path and reserved ports added, launch values on a made-up or a fixture bundle, and
 * commands made from them. The handshake lines are spelt out from a command's launch ID and port.
 * fetchPage reads one page over loopback with blocking calls, and describe/PrintTo turn process
 * ends into text for gtest messages.
 */
#include "ServerTestSupport.h"

#include "support/FixtureBundle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ostream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tb {
namespace {

// Both serverCommand overloads come here with the default-digest profile; an empty result from
// make becomes a logic_error, so the test fails instead of dereferencing an empty optional.
ReleaseApplicationCommand commandOn(const SetupSingleLaunch& launch, std::int64_t port) {
  auto command = ReleaseApplicationCommand::make(launch, serverProfile(), port);
  if (!command)
    throw std::logic_error("no server command for port " + std::to_string(port));
  return *command;
}

} // namespace

ReleaseStartupProfile serverProfile(std::string_view digest) {
  auto document = StartupProfileFixture::document(digest);
  document["tool_path"] = serverToolPath;
  document["reserved_ports"] = {5060, 6000, 8080};
  return StartupProfileFixture::profile(document);
}

SetupSingleLaunch madeUpLaunch() {
  return SetupSingleLaunch(
      Url::fileWithPath("/Applications/Tallowbrook.app"),
      Url::fileWithPath("/home/user/RuntimeHome"), Url::fileWithPath("/run/user/1000/Tallowbrook"),
      Url::fileWithPath("/home/user/Control"), std::string(StartupProfileFixture::defaultsSHA256));
}

SetupSingleLaunch launchOf(const FixtureBundle& bundle) {
  return SetupSingleLaunch(Url::fileWithPath(bundle.app()), Url::fileWithPath(bundle.home()),
                           Url::fileWithPath(bundle.temporary()),
                           Url::fileWithPath(bundle.control()),
                           std::string(FixtureBundle::defaultsSHA256));
}

ReleaseApplicationCommand serverCommand(std::int64_t port) {
  return commandOn(madeUpLaunch(), port);
}

ReleaseApplicationCommand serverCommand(const FixtureBundle& bundle, std::int64_t port) {
  return commandOn(launchOf(bundle), port);
}

std::string readinessLine(const ReleaseApplicationCommand& command) {
  // For launch ID "abc" and port 8123 this gives
  // {"format":"tallowbrook-listening-v1","launch_id":"abc","port":8123} followed by a newline.
  return R"({"format":"tallowbrook-listening-v1","launch_id":")" + command.launchID() +
         R"(","port":)" + std::to_string(command.port()) + "}\n";
}

std::string refusalLine(const ReleaseApplicationCommand& command) {
  return "TB-REFUSED-1:" + command.launchID() + "\n";
}

std::optional<std::string> fetchPage(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of any process the tests launch.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a peer that has closed into a send error rather than SIGPIPE; a short send
  // counts as failure and skips the read.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t count;
    // HTTP/1.0 lets the server close after replying, so the loop ends at end of file (0) or on an
    // error (<0); it blocks until then.
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
      response.append(buffer, static_cast<std::size_t>(count));
  }
  close(fd);
  // A refused connection, a failed send and an empty reply all give nullopt.
  if (response.empty())
    return std::nullopt;
  return response;
}

std::string describe(const ApplicationProcessEnd& end) {
  switch (end.kind()) {
  case ApplicationProcessEnd::Kind::exited:
    return "exited(" + std::to_string(end.status()) + ")";
  case ApplicationProcessEnd::Kind::notStarted:
    return "notStarted";
  case ApplicationProcessEnd::Kind::unproven:
    return "unproven";
  case ApplicationProcessEnd::Kind::refusedBeforeAdmission:
    return "refusedBeforeAdmission";
  }
  return "?";
}

// gtest finds PrintTo by argument-dependent lookup in tb, so failed expectations print describe's
// text.
void PrintTo(const ApplicationProcessEnd& end, std::ostream* out) {
  *out << describe(end);
}

} // namespace tb
