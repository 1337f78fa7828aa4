// The headless toolkit stands in for the user in every window test, so it must refuse what a user
// could not do and lay out what the windows declare.
#include "support/HeadlessToolkit.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

// Handles to the parts of the window that build makes, for the tests to act on and inspect.
struct Built {
  std::shared_ptr<HeadlessWindow> window;
  std::shared_ptr<Button> close;
  std::shared_ptr<Button> other;
  std::shared_ptr<Stack> row;
};

// Builds a 400 x 200 window holding a vertical stack (spacing 10, trailing alignment) inside
// margins of 20, 30, 10 and 10. The stack holds a full-width row with Other, then Close, which
// answers Escape. Every action appends to `log`, which is captured by reference, so it must
// outlive the result.
Built build(HeadlessToolkit& toolkit, std::vector<std::string>& log) {
  Built built;
  built.window = std::static_pointer_cast<HeadlessWindow>(
      toolkit.makeWindow({.contentSize = {400, 200}, .title = "Window"}));
  auto stack = toolkit.makeStack(StackAxis::vertical, 10, StackAlignment::trailing);
  built.row = toolkit.makeStack(StackAxis::horizontal, 8, StackAlignment::center);
  built.other = toolkit.makeButton("Other");
  built.other->setAction([&log] { log.push_back("other"); });
  built.row->addArranged(built.other);
  stack->addArranged(built.row, Arrangement::fullWidth);
  built.close = toolkit.makeButton("Close");
  built.close->setEscapeKeyEquivalent();
  built.close->setAction([&log] { log.push_back("close"); });
  stack->addArranged(built.close);
  built.window->setContent(
      stack, {.leading = 20, .trailing = 30, .top = 10, .bottom = 10, .bottomAtLeast = true});
  built.window->setCloseRequestHandler([&log] { log.push_back("close box"); });
  return built;
}

TEST(HeadlessToolkit, RefusesClicksAndEscapeOnDisabledOrHiddenButtons) {
  struct Case {
    const char* name;
    bool disable;
    bool hideButton;
    bool hideRow;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"enabled and shown", false, false, false, {"other", "close"}},
      {"disabled", true, false, false, {}},
      {"hidden", false, true, false, {}},
      {"inside a hidden stack", false, false, true, {"close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessToolkit toolkit;
    std::vector<std::string> log;
    Built built = build(toolkit, log);
    // Both buttons get the case's enabled and hidden state.
    for (auto& button : {built.other, built.close}) {
      button->setEnabled(!c.disable);
      button->setHidden(c.hideButton);
    }
    // Hiding the row hides Other but not Close, so Escape still works in that case.
    built.row->setHidden(c.hideRow);
    bool clicked = built.window->findButton("Other")->click();
    bool escaped = built.window->pressEscape();
    // A click needs the button and every stack above it to be shown, while Escape depends only on
    // Close itself.
    EXPECT_EQ(clicked, !c.disable && !c.hideButton && !c.hideRow);
    EXPECT_EQ(escaped, !c.disable && !c.hideButton);
    EXPECT_EQ(log, c.expected);
  }
}

TEST(HeadlessToolkit, FolderSheetAnswersOnlyWhileItsOwnerHoldsIt) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<FolderSheet>&)> owner;
    bool answered;
  };
  const Case cases[] = {
      {"held", [](std::shared_ptr<FolderSheet>&) {}, true},
      {"cancelled", [](std::shared_ptr<FolderSheet>& sheet) { sheet->cancel(); }, false},
      {"dropped", [](std::shared_ptr<FolderSheet>& sheet) { sheet.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessToolkit toolkit;
    std::vector<std::string> log;
    Built built = build(toolkit, log);
    std::vector<std::optional<std::string>> answers;
    auto sheet = built.window->beginFolderSheet(
        {.title = "Choose", .prompt = "Pick", .startingFolder = "/tmp"},
        [&answers](std::optional<std::string> uri) { answers.push_back(uri); });
    ASSERT_NE(sheet, nullptr);
    // While a sheet is open, a second one is refused with nullptr.
    EXPECT_EQ(built.window->beginFolderSheet({.title = "Second"}, [](auto) {}), nullptr);
    ASSERT_TRUE(built.window->folderSheetOptions().has_value());
    EXPECT_EQ(built.window->folderSheetOptions()->prompt, "Pick");
    // The owner keeps, cancels or drops its handle, and only a sheet that is still held is there
    // to answer.
    c.owner(sheet);
    EXPECT_EQ(built.window->hasFolderSheet(), c.answered);
    EXPECT_EQ(built.window->answerFolderSheet("file:///home/me"), c.answered);
    EXPECT_EQ(answers.size(), c.answered ? 1u : 0u);
    // Whether it was answered or not, no sheet is left open afterwards.
    EXPECT_FALSE(built.window->hasFolderSheet());
  }
}

TEST(HeadlessToolkit, OpenSheetBlocksTheWindowAndTakesEscape) {
  HeadlessToolkit toolkit;
  std::vector<std::string> log;
  Built built = build(toolkit, log);
  std::vector<std::optional<std::string>> answers;
  auto sheet = built.window->beginFolderSheet(
      {.title = "Choose"}, [&answers](std::optional<std::string> uri) { answers.push_back(uri); });
  // With the sheet open, clicks and the close box are refused.
  EXPECT_FALSE(built.window->findButton("Other")->click());
  EXPECT_FALSE(built.window->pressCloseBox());
  // Escape goes to the sheet, which answers with no folder, and not to the Close button, whose
  // action never logs.
  EXPECT_TRUE(built.window->pressEscape());
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(log.empty());
  // With the sheet gone, the close box reaches the window's handler.
  EXPECT_TRUE(built.window->pressCloseBox());
  EXPECT_EQ(log, (std::vector<std::string>{"close box"}));
}

TEST(HeadlessToolkit, LaysOutStacksInsideTheMargins) {
  HeadlessToolkit toolkit;
  std::vector<std::string> log;
  Built built = build(toolkit, log);
  // The stack is 400 - 20 - 30 wide; the row spans it, the button sits on the trailing edge.
  EXPECT_EQ(built.row->frame(), (Rect{20, 10, 350, 24}));
  Rect close = built.close->frame();
  EXPECT_EQ(close.x + close.width, 370);
  // Close sits below the 10 top margin, the 24-tall row and the stack's 10 spacing: 10 + 24 + 10 =
  // 44.
  EXPECT_EQ(close.y, 10 + 24 + 10);
  EXPECT_EQ(built.other->frame().x, 20);
  built.row->setHidden(true);
  // A hidden row takes up neither height nor spacing, which moves Close up to the top margin.
  EXPECT_EQ(built.close->frame().y, 10);
}

TEST(HeadlessToolkit, WrappingLabelsStopAtTheirLineLimit) {
  HeadlessToolkit toolkit;
  auto window = std::static_pointer_cast<HeadlessWindow>(
      toolkit.makeWindow({.contentSize = {200, 400}, .title = "Window"}));
  auto stack = toolkit.makeStack(StackAxis::vertical, 0, StackAlignment::leading);
  auto limited = std::static_pointer_cast<HeadlessLabel>(toolkit.makeLabel(
      std::string(400, 'x'), {.font = Font::system(10), .wraps = true, .maximumLines = 3}));
  auto plain = std::static_pointer_cast<HeadlessLabel>(
      toolkit.makeLabel(std::string(400, 'x'), {.wraps = false}));
  stack->addArranged(limited, Arrangement::fullWidth);
  stack->addArranged(plain, Arrangement::fullWidth);
  window->setContent(stack, {});
  EXPECT_EQ(limited->lineCount(), 3);
  // At system font size 10 each line is expected to be 13 tall, so three lines give 39.
  EXPECT_EQ(limited->frame().height, 3 * 13);
  // Without wrapping, the same 400 characters stay on one line.
  EXPECT_EQ(plain->lineCount(), 1);
}

TEST(HeadlessToolkit, KeepsNoWindowAlive) {
  HeadlessToolkit toolkit;
  auto first = toolkit.makeWindow({.contentSize = {10, 10}, .title = "First"});
  {
    auto second = toolkit.makeWindow({.contentSize = {10, 10}, .title = "Second"});
    EXPECT_EQ(toolkit.lastWindow()->title(), "Second");
  }
  // The toolkit drops a window once the test releases it, and lastWindow falls back to the one
  // still alive.
  EXPECT_EQ(toolkit.windows().size(), 1u);
  EXPECT_EQ(toolkit.lastWindow()->title(), "First");
}

} // namespace
} // namespace tb
