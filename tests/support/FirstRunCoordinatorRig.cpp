/*
 * Drives a first-run coordinator built on fake services and the headless toolkit, draining the
 * manual loop after each action so posted work has run before the test looks. The constructor
 * wires the host callbacks to append entries to `host` tagged with the current phase, and `reach`
 * composes `begin`, `answer` and the services' open calls to bring a fresh coordinator to a phase.
 * Windows are told apart by content size, and notices also by their first label's text, so
 * `windows`, `window`, `outcome` and `shownReference` all rest on `firstRunWindowKind`.
 */
#include "support/FirstRunCoordinatorRig.h"

#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/MoveRecoveryTexts.h"
#include "support/SampleRecoveryCopy.h"

#include <algorithm>
#include <stdexcept>

namespace tb {

SetupSingleLaunch sampleLaunch() {
  return SetupSingleLaunch(Url::fileWithPath("/Applications/Tallowbrook.app"),
                           Url::fileWithPath("/home/user/RuntimeHome"),
                           Url::fileWithPath("/run/user/1000/Tallowbrook"),
                           Url::fileWithPath("/home/user/Control"),
                           "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

// `loop` and `toolkit` are declared before `services`, so they already exist when the services are
// built from them.
FirstRunCoordinatorRig::FirstRunCoordinatorRig(SetupSingleLaunch launch)
    : services(std::make_shared<FakeFirstRunServices>(loop, toolkit)),
      setupCopy(*SetupCopy::make(ReleaseBuildConfiguration::setupCopy())),
      recoveryCopy(sampleRecoveryCopy()), moveRecoveryCopy(sampleMoveRecoveryCopy()) {
  // The callbacks read `phase()`, so an entry logged while `make` is still running reads "gone",
  // because `coordinator` is not yet assigned.
  coordinator = FirstRunCoordinator::make(
      services, std::move(launch), setupCopy, recoveryCopy, moveRecoveryCopy,
      [this] { host.push_back("application " + phase()); },
      [this] {
        // Logged before `onClose` runs, so a hook that releases the coordinator does not change
        // this entry's phase.
        host.push_back("close " + phase());
        if (auto hook = onClose)
          hook();
      });
  coordinator->setOnSettled([this] { host.push_back("settled " + phase()); });
}

std::string FirstRunCoordinatorRig::phase() const {
  return coordinator ? std::string(FirstRunCoordinator::rawValue(coordinator->phase())) : "gone";
}

std::string FirstRunCoordinatorRig::outcome() const {
  // For a blocked coordinator, the first visible "notice <key>" supplies the key: substr(7) drops
  // "notice ", so "notice busy" gives "blocked busy". A bare "notice" has no trailing space and
  // falls through.
  if (!coordinator || coordinator->phase() != Phase::blocked)
    return phase();
  for (const std::string& shown : windows()) {
    if (shown.starts_with("notice "))
      return "blocked " + shown.substr(7);
  }
  return "blocked without a notice";
}

std::size_t FirstRunCoordinatorRig::count(std::string_view hostEntry) const {
  return static_cast<std::size_t>(std::ranges::count(host, hostEntry));
}

void FirstRunCoordinatorRig::begin() {
  coordinator->begin();
  // The routing begin is posted, so nothing happens until the loop runs.
  loop.runUntilIdle();
}

FakeStartupOwner& FirstRunCoordinatorRig::routingOwner() const {
  if (services->routingOwners.empty())
    throw std::logic_error("no routing session was made");
  // The most recently made routing session is the one answered.
  return *services->routingOwners.back();
}

void FirstRunCoordinatorRig::answer(FirstRunRoute route, bool verified) {
  FakeStartupOwner& owner = routingOwner();
  owner.reply(route);
  // The route is handled before the proof is delivered. An unverified answer proves the helper
  // unowned rather than exited.
  loop.runUntilIdle();
  owner.prove(verified ? FakeProofs::exited(0) : FakeProofs::unowned(0));
  loop.runUntilIdle();
}

void FirstRunCoordinatorRig::reach(Phase target) {
  switch (target) {
  case Phase::idle:
    break;
  case Phase::routing:
    begin();
    break;
  case Phase::openingSetup:
    begin();
    answer(FirstRunRoute::setup);
    break;
  case Phase::setup:
    // Flow phases first reach their opening phase, then have the services open the window.
    reach(Phase::openingSetup);
    services->openSetup();
    break;
  case Phase::openingRecovery:
    begin();
    answer(FirstRunRoute::recovery);
    break;
  case Phase::recovery:
    reach(Phase::openingRecovery);
    services->openRecovery();
    break;
  case Phase::moveRecovery:
    begin();
    answer(FirstRunRoute::moveRecovery);
    break;
  case Phase::blocked:
    begin();
    answer(FirstRunRoute::busy);
    break;
  case Phase::handoff:
    begin();
    answer(FirstRunRoute::application);
    break;
  case Phase::closed:
    begin();
    coordinator->requestClose();
    loop.runUntilIdle();
    break;
  }
  // Every case, including idle where nothing is done, ends with this check, so a wrong path fails
  // loudly instead of leaving the test in another phase.
  if (coordinator->phase() != target)
    throw std::logic_error("the coordinator did not reach " +
                           std::string(FirstRunCoordinator::rawValue(target)));
}

std::string firstRunWindowKind(const HeadlessWindow& window, const SetupCopy& setupCopy,
                               const RecoveryCopy& recoveryCopy) {
  const Size size = window.contentSize();
  if (size == FirstRunProgress::contentSize)
    return "progress";
  if (size == FirstRunNotice::contentSize || size == FirstRunNotice::contentSizeWithReference) {
    // `at(0)` throws when a notice-sized window has no labels. Recovery keys are tried before the
    // setup key, and an unmatched message gives a bare "notice".
    const std::string message = window.labels().at(0)->text();
    for (std::string_view key : {"busy", "attention", "unproven"}) {
      if (message == recoveryCopy[key])
        return "notice " + std::string(key);
    }
    if (message == setupCopy["application_unavailable"])
      return "notice application_unavailable";
    return "notice";
  }
  if (size == LibrarySetupView::contentSize)
    return "setup";
  if (size == LibraryRecoveryView::contentSize)
    return "recovery";
  if (size == LibraryMoveRecoveryView::contentSize)
    return "move recovery";
  return "unknown";
}

std::vector<std::string> visibleFirstRunWindows(const HeadlessToolkit& toolkit,
                                                const SetupCopy& setupCopy,
                                                const RecoveryCopy& recoveryCopy) {
  std::vector<std::string> shown;
  for (const auto& window : toolkit.windows()) {
    if (window->isVisible())
      shown.push_back(firstRunWindowKind(*window, setupCopy, recoveryCopy));
  }
  return shown;
}

FirstRunCoordinatorRig::Log FirstRunCoordinatorRig::windows() const {
  return visibleFirstRunWindows(toolkit, setupCopy, recoveryCopy);
}

std::shared_ptr<HeadlessWindow> FirstRunCoordinatorRig::window(std::string_view kind) const {
  for (const auto& window : toolkit.windows()) {
    const std::string found = firstRunWindowKind(*window, setupCopy, recoveryCopy);
    // "notice" matches any notice variant. The first match in toolkit order wins, whether visible
    // or not.
    if (found == kind || (kind == "notice" && found.starts_with("notice")))
      return window;
  }
  return nullptr;
}

void FirstRunCoordinatorRig::closeWindow(std::string_view kind) {
  auto shown = window(kind);
  // Throws both when no such window exists and when the close box refuses the press.
  if (!shown || !shown->pressCloseBox())
    throw std::logic_error("no " + std::string(kind) + " window to close");
  loop.runUntilIdle();
}

bool decideMoveRecovery(HeadlessWindow& window, const MoveRecoveryCopy& copy,
                        const std::string& source, const std::string& destination,
                        std::string_view action) {
  const auto fields = window.textFields();
  HeadlessButton* button = window.findButton(copy[action]);
  // Short-circuits: there must be exactly two fields, typing stops at the first refused field, and
  // the button is found by its title from the copy.
  return fields.size() == 2 && fields[0]->type(source) && fields[1]->type(destination) &&
         button != nullptr && button->click();
}

void FirstRunCoordinatorRig::decideMove(std::string_view action) {
  auto shown = window("move recovery");
  if (!shown)
    throw std::logic_error("no move-recovery window");
  if (!decideMoveRecovery(*shown, moveRecoveryCopy, "/Volumes/Old/Harrowmint Library",
                          "/Volumes/New/Harrowmint Library", action))
    throw std::logic_error("the move-recovery window took no decision");
  loop.runUntilIdle();
}

void FirstRunCoordinatorRig::resolveMove() {
  decideMove();
  // Each helper step is drained before the next one, so the coordinator sees ready, resolved, exit
  // and proof in that order.
  FakeMoveRecoveryOwner& owner = *services->moveOwners.back();
  owner.ready();
  loop.runUntilIdle();
  owner.resolved();
  loop.runUntilIdle();
  owner.exited();
  loop.runUntilIdle();
  owner.prove(FakeProofs::exited(0));
  loop.runUntilIdle();
}

std::optional<std::string> FirstRunCoordinatorRig::shownReference() const {
  auto notice = window("notice");
  if (!notice)
    return std::nullopt;
  for (HeadlessLabel* label : notice->labels()) {
    // The reference is the first label set in a monospaced font.
    if (label->style().font.family == Font::Family::monospaced)
      return label->text();
  }
  return std::nullopt;
}

} // namespace tb
