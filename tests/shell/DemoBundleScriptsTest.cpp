// The demo bundle's scripts on the real interpreter, under the fixed environment, through the real
// helper owner and the strict wires of their protocols, and the demo server through the real
// server process object: each acts on real folders, and the tests check what it leaves behind.
#include "firstrun/RecoveryProcessWire.h"
#include "firstrun/StartupProcessWire.h"
#include "helpers/SetupProcessWire.h"
#include "move/LibraryMoveWire.h"
#include "move/MoveRecoveryWire.h"
#include "shell/server/ReleaseApplicationProcess.h"

#include "server/ServerTestSupport.h"
#include "support/FixtureBundle.h"
#include "support/HelperRun.h"
#include "support/LoopbackPort.h"
#include "support/SystemLoop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

json readJson(const fs::path& path) {
  return json::parse(contentsOf(path), nullptr, false);
}

// This process's start time in clock ticks, as the scripts record a writer.
long long ownStart() {
  const std::string stat = contentsOf("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int index = 0; index < 20; ++index)
    fields >> field;
  return std::stoll(field);
}

class DemoBundleScripts : public ::testing::Test {
protected:
  void SetUp() override {
    auto created = FixtureBundle::createWithDemoScripts();
    ASSERT_TRUE(created) << created.error();
    bundle_.emplace(std::move(*created));
    documents_ = bundle_->root() + "/Documents";
    fs::create_directory(documents_);
  }

  const FixtureBundle& bundle() const { return *bundle_; }
  const std::string& documents() const { return documents_; }
  fs::path control(std::string_view name) const { return fs::path(bundle().control()) / name; }

  // The route the routing helper answers; none when its run did not end cleanly.
  std::optional<FirstRunRoute> route() {
    HelperRun<StartupProcessWire> run(launchOf(bundle()));
    run.begin();
    if (!run.waitForReplies(1))
      return std::nullopt;
    auto proof = run.stop(SetupStopMode::finish);
    if (!proof || !proof->clean() || run.replies.size() != 1)
      return std::nullopt;
    return run.replies.front();
  }

  // Creates a library named `name` in the documents folder through the setup helper; returns
  // its folder.
  std::string createLibrary(const std::string& name) {
    HelperRun<SetupProcessWire> run(launchOf(bundle()));
    run.begin();
    EXPECT_TRUE(run.waitForReplies(1));
    if (run.replies.empty())
      return {};
    const std::string session = run.replies.front().session;
    EXPECT_TRUE(run.ask(SetupRequest(session, 1, "choose", documents(), name)));
    EXPECT_EQ(run.replies.back().state, "preview");
    EXPECT_TRUE(run.ask(SetupRequest(session, 2, "confirm", {}, {}, 1)));
    EXPECT_EQ(run.replies.back().state, "created");
    EXPECT_TRUE(run.ask(SetupRequest(session, 3, "acknowledge")));
    EXPECT_EQ(run.replies.back().state, "complete");
    auto proof = run.stop(SetupStopMode::finish);
    EXPECT_TRUE(proof && proof->clean());
    EXPECT_FALSE(run.channelFailed);
    return documents() + "/" + name;
  }

  json record() const { return readJson(control("library.json")); }

  struct StartedServer {
    std::shared_ptr<ReleaseApplicationProcess> process;
    std::uint16_t port = 0;
  };
  // Starts the demo server on a free port through the real server process object; the start's
  // result ("ready" or "failed") and then the server's end ("ended <end>") go to `events`. No
  // process when none could be started.
  StartedServer startServer(std::vector<std::string>& events) const {
    const auto port = freeLoopbackPort();
    if (!port)
      return {};
    auto process =
        ReleaseApplicationProcess::create(systemDispatch(), serverCommand(bundle(), *port));
    if (!process)
      return {};
    (*process)->begin(
        [&events](ReleaseApplicationProcess::Result result) {
          events.push_back(result ? "ready" : "failed");
        },
        [&events](ApplicationProcessEnd end) { events.push_back("ended " + describe(end)); });
    return {*process, *port};
  }

  // A journal of `kind` ("setup.json" or "move.json") with `fields`, written by this process
  // when `writerRuns`, else by one that has gone.
  void writeJournal(std::string_view kind, json fields, bool writerRuns) const {
    fields["pid"] = static_cast<long long>(getpid());
    fields["start"] = writerRuns ? ownStart() : 0;
    write(control(kind), fields.dump());
  }

private:
  std::optional<FixtureBundle> bundle_;
  std::string documents_;
};

TEST_F(DemoBundleScripts, SetupCreatesALibraryThatTheRoutingThenFinds) {
  EXPECT_EQ(route(), FirstRunRoute::setup);
  const std::string folder = createLibrary("Biblioth\u00e8que");
  ASSERT_FALSE(folder.empty());

  // The folder holds the identity the helper reported and a database; the control folder
  // names it, and no journal is left.
  const json identity = readJson(fs::path(folder) / "library.json");
  ASSERT_TRUE(identity.is_object());
  EXPECT_EQ(identity["canonical_path"], folder);
  EXPECT_EQ(identity["defaults_sha256"], FixtureBundle::defaultsSHA256);
  EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / "library.db"));
  EXPECT_GT(fs::file_size(fs::path(folder) / "library.db"), 0u);
  EXPECT_EQ(record(), identity);
  EXPECT_FALSE(fs::exists(control("setup.json")));
  EXPECT_EQ(route(), FirstRunRoute::application);
}

TEST_F(DemoBundleScripts, RoutingReadsTheStateOfTheControlFolder) {
  const std::string folder = createLibrary("Library");
  ASSERT_FALSE(folder.empty());
  const json saved = record();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    FirstRunRoute route;
  };
  int held = -1;
  const Case cases[] = {
      {"the library in place", [] {}, FirstRunRoute::application},
      {"the library open in another process",
       [&] {
         held = open((folder + "/library.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
         flock(held, LOCK_EX);
       },
       FirstRunRoute::busy},
      {"its folder gone", [&] { fs::rename(folder, folder + " (moved)"); },
       FirstRunRoute::attention},
      {"no library recorded", [&] { fs::remove(control("library.json")); }, FirstRunRoute::setup},
      {"a setup cut short",
       [&] {
         writeJournal("setup.json", {{"session", std::string(32, 'a')}}, false);
       },
       FirstRunRoute::recovery},
      {"a setup still running",
       [&] {
         writeJournal("setup.json", {{"session", std::string(32, 'a')}}, true);
       },
       FirstRunRoute::busy},
      {"a move cut short",
       [&] {
         writeJournal("move.json", {{"source", folder}, {"destination", folder + " 2"}}, false);
       },
       FirstRunRoute::moveRecovery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(control("library.json"), saved.dump());
    fs::remove(control("setup.json"));
    fs::remove(control("move.json"));
    if (!fs::exists(folder))
      fs::rename(folder + " (moved)", folder);
    c.arrange();
    EXPECT_EQ(route(), c.route);
    if (held >= 0) {
      close(std::exchange(held, -1));
    }
  }
}

class DemoRecovery : public DemoBundleScripts {
protected:
  // Opens a recovery run; returns its channel.
  std::string open(HelperRun<RecoveryProcessWire>& run) {
    run.begin();
    if (!run.waitForReplies(1))
      return {};
    EXPECT_EQ(run.replies.front().payload, RecoveryPayload(RecoveryPayload::Ready{}));
    return run.replies.front().channel;
  }
  // Sends one request and waits for the `count` replies it brings.
  std::vector<RecoveryPayload> exchange(HelperRun<RecoveryProcessWire>& run,
                                        const std::string& channel, std::int64_t number,
                                        RecoveryCommand command, std::size_t count) {
    const std::size_t before = run.replies.size();
    EXPECT_TRUE(run.ask(RecoveryRequest{channel, number, std::move(command)}));
    EXPECT_TRUE(run.waitForReplies(before + count));
    std::vector<RecoveryPayload> payloads;
    for (std::size_t index = before; index < run.replies.size(); ++index) {
      EXPECT_EQ(run.replies[index].request, number);
      payloads.push_back(run.replies[index].payload);
    }
    return payloads;
  }
};

TEST_F(DemoRecovery, AcceptsTheLibraryAnInterruptedSetupFinishedOnceTheUserShowsIt) {
  const std::string folder = createLibrary("Library");
  ASSERT_FALSE(folder.empty());
  // The setup was cut short after the folder was made, before the library was recorded.
  const json identity = record();
  fs::remove(control("library.json"));
  const std::string session(32, 'c');
  writeJournal("setup.json", {{"session", session}, {"identity", identity}}, false);
  ASSERT_EQ(route(), FirstRunRoute::recovery);

  HelperRun<RecoveryProcessWire> run(launchOf(bundle()));
  const std::string channel = open(run);
  ASSERT_FALSE(channel.empty());
  using P = RecoveryPayload;
  EXPECT_EQ(exchange(run, channel, 1, RecoveryCommand::inspect(std::nullopt), 2),
            (std::vector<P>{P(P::WriterAbsent{session, 1}), P(P::NeedsLocation{})}));
  // Another folder is not the one the setup made.
  EXPECT_EQ(exchange(run, channel, 2, RecoveryCommand::inspect(documents()), 2),
            (std::vector<P>{P(P::WriterAbsent{session, 2}), P(P::NeedsLocation{})}));
  EXPECT_EQ(exchange(run, channel, 3, RecoveryCommand::inspect(folder), 2),
            (std::vector<P>{P(P::WriterAbsent{session, 3}),
                            P(P::Offer{RecoveryAction::acceptCreated, folder})}));
  EXPECT_FALSE(fs::exists(control("library.json"))) << "an offer changes nothing";
  EXPECT_EQ(exchange(run, channel, 4, RecoveryCommand::confirm(3), 2),
            (std::vector<P>{P(P::WriterAbsent{session, 4}),
                            P(P::Resolved{RecoveryAction::acceptCreated})}));
  auto proof = run.stop(SetupStopMode::finish);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->clean());

  EXPECT_EQ(record(), identity);
  EXPECT_FALSE(fs::exists(control("setup.json")));
  EXPECT_EQ(route(), FirstRunRoute::application);
}

TEST_F(DemoRecovery, RestartsASetupThatLeftNoLibraryAndRefusesWhileItsWriterRuns) {
  const json identity = {{"library_id", "library-" + std::string(32, '1')},
                         {"incarnation_id", "incarnation-" + std::string(32, '2')},
                         {"canonical_path", documents() + "/Unfinished"}};
  // What the setup left is kept: a folder without its identity.
  fs::create_directory(documents() + "/Unfinished");
  const std::string session(32, 'd');
  using P = RecoveryPayload;
  {
    SCOPED_TRACE("the setup's writer still runs");
    writeJournal("setup.json", {{"session", session}, {"identity", identity}}, true);
    HelperRun<RecoveryProcessWire> run(launchOf(bundle()));
    run.begin();
    ASSERT_TRUE(run.waitForReplies(1));
    EXPECT_EQ(run.replies.front().payload, P(P::Attention{RecoveryFailure::busy}));
    ASSERT_TRUE(run.stop(SetupStopMode::finish));
    EXPECT_TRUE(fs::exists(control("setup.json")));
  }
  writeJournal("setup.json", {{"session", session}, {"identity", identity}}, false);
  HelperRun<RecoveryProcessWire> run(launchOf(bundle()));
  const std::string channel = open(run);
  ASSERT_FALSE(channel.empty());
  EXPECT_EQ(exchange(run, channel, 1, RecoveryCommand::inspect(std::nullopt), 2),
            (std::vector<P>{P(P::WriterAbsent{session, 1}),
                            P(P::Offer{RecoveryAction::restartSetup, std::nullopt})}));
  // A folder that holds no library brings no offer, and what was not offered is not done.
  EXPECT_EQ(exchange(run, channel, 2, RecoveryCommand::inspect(documents()), 2),
            (std::vector<P>{P(P::WriterAbsent{session, 2}), P(P::NeedsLocation{})}));
  EXPECT_EQ(exchange(run, channel, 3, RecoveryCommand::confirm(2), 1),
            std::vector<P>{P(P::Attention{RecoveryFailure::attention})});
  EXPECT_TRUE(fs::exists(control("setup.json")));
  EXPECT_EQ(exchange(run, channel, 4, RecoveryCommand::confirm(1), 2),
            (std::vector<P>{P(P::WriterAbsent{session, 3}),
                            P(P::Resolved{RecoveryAction::restartSetup})}));
  ASSERT_TRUE(run.stop(SetupStopMode::finish));

  EXPECT_FALSE(fs::exists(control("setup.json")));
  EXPECT_TRUE(fs::is_directory(documents() + "/Unfinished")) << "nothing is removed";
  EXPECT_EQ(route(), FirstRunRoute::setup);
}

// Every file of a library folder with its bytes, the lock and a copy's marker left out.
std::map<std::string, std::string> libraryFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_regular_file() && name != "library.lock" && name != ".tallowbrook-move.json")
      files[name] = contentsOf(entry.path());
  }
  return files;
}

class DemoMove : public DemoBundleScripts {
protected:
  void SetUp() override {
    DemoBundleScripts::SetUp();
    source_ = createLibrary("Library");
    ASSERT_FALSE(source_.empty());
    fs::create_directories(fs::path(source_) / "Scans");
    write(fs::path(source_) / "Scans" / "map.png", std::string(300000, 'm'));
    original_ = libraryFiles(source_);
    fs::create_directory(bundle().root() + "/External");
    destination_ = bundle().root() + "/External/Library";
  }

  std::string source_;
  std::string destination_;
  std::map<std::string, std::string> original_;
};

TEST_F(DemoMove, CopiesTheLibraryChecksItAndOpensItAtItsNewPlace) {
  HelperRun<LibraryMoveWire> run(launchOf(bundle()));
  run.begin();
  ASSERT_TRUE(run.waitForReplies(1));
  EXPECT_EQ(run.replies.front().event, "ready");
  const std::string id(32, 'e');
  ASSERT_TRUE(run.ask(LibraryMoveRequest(id, "choose", bundle().root() + "/External", "Library")));
  const LibraryMoveReply preview = run.replies.back();
  ASSERT_EQ(preview.event, "preview");
  ASSERT_TRUE(preview.preview && preview.plan);
  EXPECT_EQ(preview.preview->source, source_);
  EXPECT_EQ(preview.preview->destination, destination_);
  EXPECT_EQ(preview.preview->files, 3);
  EXPECT_GT(preview.preview->bytes, 300000);
  EXPECT_FALSE(preview.preview->resume);
  EXPECT_TRUE(preview.preview->canCopy);
  EXPECT_FALSE(fs::exists(destination_)) << "a preview copies nothing";

  ASSERT_TRUE(run.ask(LibraryMoveRequest(id, "copy", {}, {}, preview.plan)));
  ASSERT_TRUE(runSystemLoopUntil([&] {
    return run.replies.back().event != "copying" && run.replies.back().event != "verifying" &&
           run.replies.back().event != "opening";
  }));
  std::vector<std::string> events;
  for (std::size_t index = 2; index < run.replies.size(); ++index)
    events.push_back(run.replies[index].event);
  ASSERT_EQ(events.back(), "completed");
  EXPECT_EQ(run.replies[2].percent, 0);
  EXPECT_EQ(run.replies[run.replies.size() - 4].percent, 100);
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"verifying", "opening", "completed"}));
  auto proof = run.stop(SetupStopMode::finish);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->clean());

  EXPECT_EQ(libraryFiles(destination_), original_);
  EXPECT_FALSE(fs::exists(fs::path(destination_) / ".tallowbrook-move.json"));
  EXPECT_EQ(libraryFiles(source_), original_) << "the original stays as it was";
  EXPECT_EQ(record()["canonical_path"], destination_);
  EXPECT_FALSE(fs::exists(control("move.json")));
  EXPECT_EQ(route(), FirstRunRoute::application);
}

TEST_F(DemoMove, RefusesALibraryInUseAndPlacesItCannotTake) {
  fs::create_directory(destination_);
  struct Case {
    const char* name;
    std::string parent;
    std::string folderName;
    bool libraryOpen;
    RecoveryFailure error;
  };
  const Case cases[] = {
      {"the library open elsewhere", bundle().root() + "/External", "Other", true,
       RecoveryFailure::busy},
      {"an unrelated folder at the destination", bundle().root() + "/External", "Library", false,
       RecoveryFailure::attention},
      {"inside the library", source_, "Inner", false, RecoveryFailure::attention},
      {"no such parent", bundle().root() + "/Unplugged", "Library", false,
       RecoveryFailure::attention},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int held = -1;
    if (c.libraryOpen) {
      held = open((source_ + "/library.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(flock(held, LOCK_SH), 0);
    }
    HelperRun<LibraryMoveWire> run(launchOf(bundle()));
    run.begin();
    ASSERT_TRUE(run.waitForReplies(1));
    ASSERT_TRUE(
        run.ask(LibraryMoveRequest(std::string(32, 'f'), "choose", c.parent, c.folderName)));
    EXPECT_EQ(run.replies.back().event, "attention");
    EXPECT_EQ(run.replies.back().error, c.error);
    ASSERT_TRUE(run.stop(SetupStopMode::finish));
    if (held >= 0)
      close(held);
    EXPECT_EQ(record()["canonical_path"], source_);
    EXPECT_FALSE(fs::exists(control("move.json")));
  }
  EXPECT_TRUE(fs::is_empty(destination_));
}

TEST_F(DemoMove, MoveRecoveryFinishesOrRollsBackTheMoveItsJournalNames) {
  struct Case {
    const char* name;
    MoveRecoveryAction action;
    bool namesTheJournalsMove;
    MoveRecoveryReply::Kind reply;
    std::string recorded; // "source" or "destination"
    bool copyLeft;        // whether the destination exists afterwards
  };
  const Case cases[] = {
      {"confirm", MoveRecoveryAction::confirm, true, MoveRecoveryReply::Kind::resolved,
       "destination", true},
      {"roll back", MoveRecoveryAction::rollback, true, MoveRecoveryReply::Kind::resolved, "source",
       false},
      {"another move", MoveRecoveryAction::rollback, false, MoveRecoveryReply::Kind::attention,
       "source", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy cut short: the identity copied, the rest not yet.
    write(control("library.json"), [&] {
      json saved = record();
      saved["canonical_path"] = source_;
      return saved.dump();
    }());
    fs::remove_all(destination_);
    fs::create_directory(destination_);
    write(fs::path(destination_) / ".tallowbrook-move.json",
          json{{"source", source_}, {"fingerprint", "0"}}.dump());
    fs::copy_file(fs::path(source_) / "library.json", fs::path(destination_) / "library.json");
    writeJournal("move.json", {{"source", source_}, {"destination", destination_}}, false);
    ASSERT_EQ(route(), FirstRunRoute::moveRecovery);

    HelperRun<MoveRecoveryWire> run(launchOf(bundle()));
    run.begin();
    ASSERT_TRUE(run.waitForReplies(1));
    EXPECT_EQ(run.replies.front(), MoveRecoveryReply::ready());
    const std::string id(32, '7');
    const std::string named = c.namesTheJournalsMove ? destination_ : documents() + "/Elsewhere";
    ASSERT_TRUE(run.ask(MoveRecoveryRequest{id, c.action, source_, named}));
    EXPECT_EQ(run.replies.back().kind(), c.reply);
    EXPECT_EQ(run.replies.back().request(), id);
    auto proof = run.stop(SetupStopMode::finish);
    ASSERT_TRUE(proof);
    EXPECT_TRUE(proof->clean());

    EXPECT_EQ(record()["canonical_path"], c.recorded == "source" ? source_ : destination_);
    EXPECT_EQ(fs::exists(destination_), c.copyLeft);
    EXPECT_EQ(libraryFiles(source_), original_) << "the original is never changed";
    if (c.recorded == "destination") {
      EXPECT_EQ(libraryFiles(destination_), original_);
      EXPECT_FALSE(fs::exists(fs::path(destination_) / ".tallowbrook-move.json"));
    }
    const bool settled = c.reply == MoveRecoveryReply::Kind::resolved;
    EXPECT_EQ(fs::exists(control("move.json")), !settled);
    EXPECT_EQ(route(), settled ? FirstRunRoute::application : FirstRunRoute::moveRecovery);
  }
}

TEST_F(DemoBundleScripts, ServerShowsTheLibraryRefusesWithoutOneAndEndsOnItsInterrupt) {
  struct Case {
    const char* name;
    bool library;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"no library", false, {"failed", "ended refusedBeforeAdmission"}},
      {"a library", true, {"ready", "ended exited(0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder;
    if (c.library) {
      folder = createLibrary("Harrowmint Library");
      ASSERT_FALSE(folder.empty());
    }
    std::vector<std::string> events;
    const StartedServer server = startServer(events);
    ASSERT_TRUE(server.process);
    ASSERT_TRUE(runSystemLoopUntil([&] { return !events.empty(); }));
    if (events.front() == "ready") {
      const auto page = fetchPage(server.port);
      ASSERT_TRUE(page);
      EXPECT_TRUE(page->starts_with("HTTP/1.0 200")) << *page;
      EXPECT_NE(page->find("window.__tallowbrookApplicationReady = true"), std::string::npos);
      EXPECT_NE(page->find("<h1>Harrowmint Library</h1>"), std::string::npos) << *page;
      EXPECT_NE(page->find(folder), std::string::npos);
      // The server holds the library: a second start is told it is busy.
      EXPECT_EQ(route(), FirstRunRoute::busy);
      server.process->stop();
    }
    ASSERT_TRUE(runSystemLoopUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events, c.events);
  }
  EXPECT_EQ(route(), FirstRunRoute::application);
}

// A sitecustomize module for the server's interpreter (the resources folder is its module path):
// an audit hook that, at the first `event` whose first argument is `argument` (any when empty),
// writes `marker` and waits there for the interrupt. The instant is the script's own progress.
std::string pauseAt(const std::string& event, const std::string& argument,
                    const std::string& marker) {
  return "import sys\nimport time\n\n"
         "EVENT, ARGUMENT, MARKER = " +
         json(event).dump() + ", " + json(argument).dump() + ", " + json(marker).dump() +
         "\nreached = []\n\n"
         "def pause(event, arguments):\n"
         "    if reached or event != EVENT:\n"
         "        return\n"
         "    if ARGUMENT and (not arguments or str(arguments[0]) != ARGUMENT):\n"
         "        return\n"
         "    reached.append(event)\n"
         "    with open(MARKER, 'w'):\n"
         "        pass\n"
         "    # Only a bound on a test that never interrupts: the interrupt ends this wait.\n"
         "    time.sleep(300)\n\n"
         "sys.addaudithook(pause)\n";
}

TEST_F(DemoBundleScripts, ServerEndsWithStatusZeroOnAnInterruptAtEachPointOfItsStart) {
  const std::string folder = createLibrary("Library");
  ASSERT_FALSE(folder.empty());
  struct Case {
    const char* name;
    std::string event;
    std::string argument;
  };
  // From the script's first statement (importing the module that sets the handler) to the port.
  const Case cases[] = {
      {"importing signal, before the handler is set", "import", "signal"},
      {"importing enum, inside signal's import", "import", "enum"},
      {"the first import after the handler is set", "import", "html"},
      {"deep in the HTTP server's imports", "import", "socket"},
      {"importing the library's modules", "import", "library_store"},
      {"reading the recorded library", "open", control("library.json").string()},
      {"reading the library's identity", "open", folder + "/library.json"},
      {"taking the library's lock", "fcntl.flock", ""},
      {"binding its port", "socket.bind", ""},
  };
  const fs::path marker = bundle().file("paused");
  const auto looking = systemDispatch().makeSerialQueue("com.tallowbrook.tests.marker");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    ASSERT_TRUE(bundle().writeScript("sitecustomize.py", pauseAt(c.event, c.argument, marker)));
    std::vector<std::string> events;
    const StartedServer server = startServer(events);
    ASSERT_TRUE(server.process);
    // Nothing wakes the main loop when the marker appears: a turn every 10 ms looks for it.
    auto look = looking->scheduleRepeating(10ms, 10ms, 5ms,
                                           [] { systemDispatch().mainQueue().post([] {}); });
    EXPECT_TRUE(runSystemLoopUntil([&] { return fs::exists(marker) || !events.empty(); }));
    look->cancel();
    EXPECT_TRUE(fs::exists(marker)) << "the server did not reach that point";
    EXPECT_TRUE(events.empty()) << events.front();
    server.process->stop();
    ASSERT_TRUE(runSystemLoopUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"failed", "ended exited(0)"}));
  }
  ASSERT_TRUE(bundle().writeScript("sitecustomize.py", ""));
  EXPECT_FALSE(bundle().processesRunning());
  EXPECT_EQ(route(), FirstRunRoute::application) << "no server holds the library";
}

} // namespace
} // namespace tb
