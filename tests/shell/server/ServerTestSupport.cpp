#include "ServerTestSupport.h"

#include "support/FixtureBundle.h"

#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>

namespace tb {
namespace {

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
  return R"({"format":"tallowbrook-listening-v1","launch_id":")" + command.launchID() +
         R"(","port":)" + std::to_string(command.port()) + "}\n";
}

std::string refusalLine(const ReleaseApplicationCommand& command) {
  return "TB-REFUSED-1:" + command.launchID() + "\n";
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

void PrintTo(const ApplicationProcessEnd& end, std::ostream* out) {
  *out << describe(end);
}

} // namespace tb
