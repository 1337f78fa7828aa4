#pragma once

// The toolkit without a display: every control records its state, and a test acts as the user
// through it (click, type, Escape, the close box, answering a folder sheet). Like a real window,
// it refuses input that a user could not give: a click on a disabled or hidden control, and any
// input to a window while its folder sheet is open (Escape then answers the sheet).
//
// Frames come from a small layout model of the stacks with fixed metrics (below), so tests can
// check margins, alignment and which views span their stack. Heights of text are estimates; the
// real ones are checked on GTK.
//   label:        line height ceil(1.25 x size) with size 13 for the default font; a character is
//                 0.5 x size wide (0.6 monospaced); a wrapping label takes as many lines as its
//                 text needs at its width, up to its line limit; an empty label one line
//   button:       24 high, 16 + 7 per character wide
//   text field:   96 x 22;  spinner: 16 x 16;  bar: 96 x 20;  spacer: 0 x 0
// Hidden views take no space in their stack. A stopped progress indicator is not drawn but keeps
// its place.

#include "platform/Ui.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {

class HeadlessWindow;
class HeadlessStack;

class HeadlessNode {
public:
  enum class Kind { label, textField, button, progress, stack, spacer };

  explicit HeadlessNode(Kind kind) : kind_(kind) {}
  virtual ~HeadlessNode() = default;

  Kind kind() const { return kind_; }
  // Hidden itself or inside a hidden stack.
  bool isEffectivelyHidden() const;
  HeadlessWindow* window() const;
  const std::string& toolTip() const { return toolTip_; }
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  std::optional<double> fixedWidth() const { return fixedWidth_; }
  std::optional<double> fixedHeight() const { return fixedHeight_; }
  HeadlessStack* parent() const { return parent_; }
  bool hiddenFlag() const { return hidden_; }

  // Layout model.
  virtual Size naturalSize(double availableWidth) const = 0;
  virtual void place(const Rect& frame) { frame_ = frame; }
  Size constrainedSize(double availableWidth) const;

protected:
  friend class HeadlessStack;
  friend class HeadlessWindow;
  Rect currentFrame() const;

  Kind kind_;
  bool hidden_ = false;
  std::string toolTip_;
  std::string accessibilityLabel_;
  std::optional<double> fixedWidth_;
  std::optional<double> fixedHeight_;
  HeadlessStack* parent_ = nullptr;
  HeadlessWindow* rootOf_ = nullptr;
  Rect frame_;
};

// Implements the View part of each control on the recorded state.
template <class Interface> class HeadlessControl : public Interface, public HeadlessNode {
public:
  explicit HeadlessControl(Kind kind) : HeadlessNode(kind) {}
  void setHidden(bool hidden) override { hidden_ = hidden; }
  bool isHidden() const override { return hidden_; }
  void setToolTip(const std::string& text) override { toolTip_ = text; }
  void setAccessibilityLabel(const std::string& text) override { accessibilityLabel_ = text; }
  void setFixedWidth(double points) override { fixedWidth_ = points; }
  void setFixedHeight(double points) override { fixedHeight_ = points; }
  Rect frame() const override { return currentFrame(); }
};

class HeadlessLabel final : public HeadlessControl<Label> {
public:
  HeadlessLabel(std::string text, const LabelStyle& style)
      : HeadlessControl(Kind::label), text_(std::move(text)), style_(style) {}
  void setText(const std::string& text) override { text_ = text; }
  std::string text() const override { return text_; }
  const LabelStyle& style() const { return style_; }
  // Lines the model gives the text at its current width.
  int lineCount() const;
  Size naturalSize(double availableWidth) const override;

private:
  double lineHeight() const;
  double textWidth() const;
  int linesAt(double width) const;
  std::string text_;
  LabelStyle style_;
};

class HeadlessTextField final : public HeadlessControl<TextField> {
public:
  explicit HeadlessTextField(std::string text)
      : HeadlessControl(Kind::textField), text_(std::move(text)) {}
  void setText(const std::string& text) override { text_ = text; }
  std::string text() const override { return text_; }
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  bool isEnabled() const override { return enabled_; }
  void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }
  void setOnSubmit(std::function<void()> onSubmit) override { onSubmit_ = std::move(onSubmit); }
  Size naturalSize(double availableWidth) const override;

  // The user replaces the field's text; false (and nothing happens) when the field cannot take
  // input.
  bool type(const std::string& text);
  bool pressReturn();

private:
  bool acceptsInput() const;
  std::string text_;
  bool enabled_ = true;
  std::function<void()> onChange_;
  std::function<void()> onSubmit_;
};

class HeadlessButton final : public HeadlessControl<Button> {
public:
  explicit HeadlessButton(std::string title)
      : HeadlessControl(Kind::button), title_(std::move(title)) {}
  void setTitle(const std::string& title) override { title_ = title; }
  std::string title() const override { return title_; }
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  bool isEnabled() const override { return enabled_; }
  void setSymbol(Symbol symbol, const std::string& description) override;
  void setEscapeKeyEquivalent() override { escape_ = true; }
  void setAction(std::function<void()> action) override { action_ = std::move(action); }
  Size naturalSize(double availableWidth) const override;

  std::optional<Symbol> symbol() const { return symbol_; }
  bool hasEscapeKeyEquivalent() const { return escape_; }
  bool hasAction() const { return static_cast<bool>(action_); }
  // Whether a click would reach the action now.
  bool isClickable() const;
  // The user clicks; false (and nothing happens) when the button is disabled, hidden or its
  // window is blocked by a sheet.
  bool click();

private:
  std::string title_;
  bool enabled_ = true;
  bool escape_ = false;
  std::optional<Symbol> symbol_;
  std::function<void()> action_;
};

class HeadlessProgressIndicator final : public HeadlessControl<ProgressIndicator> {
public:
  explicit HeadlessProgressIndicator(ProgressStyle style)
      : HeadlessControl(Kind::progress), style_(style) {}
  void startAnimation() override { animating_ = true; }
  void stopAnimation() override { animating_ = false; }
  bool isAnimating() const override { return animating_; }
  void setIndeterminate(bool indeterminate) override { indeterminate_ = indeterminate; }
  void setValue(double value) override {
    value_ = value;
    values_.push_back(value);
  }
  Size naturalSize(double availableWidth) const override;

  ProgressStyle style() const { return style_; }
  bool isIndeterminate() const { return indeterminate_; }
  double value() const { return value_; }
  // Every value set, in order.
  const std::vector<double>& values() const { return values_; }
  // Drawn: animating and not hidden.
  bool isShown() const { return animating_ && !isEffectivelyHidden(); }

private:
  ProgressStyle style_;
  bool animating_ = false;
  bool indeterminate_ = true;
  double value_ = 0;
  std::vector<double> values_;
};

class HeadlessSpacer final : public HeadlessControl<View> {
public:
  HeadlessSpacer() : HeadlessControl(Kind::spacer) {}
  Size naturalSize(double availableWidth) const override;
};

class HeadlessStack final : public HeadlessControl<Stack> {
public:
  struct Item {
    std::shared_ptr<View> view;
    HeadlessNode* node;
    Arrangement arrangement;
  };

  HeadlessStack(StackAxis axis, double spacing, StackAlignment alignment)
      : HeadlessControl(Kind::stack), axis_(axis), spacing_(spacing), alignment_(alignment) {}
  void addArranged(std::shared_ptr<View> view, Arrangement arrangement) override;
  Size naturalSize(double availableWidth) const override;
  void place(const Rect& frame) override;

  StackAxis axis() const { return axis_; }
  double spacing() const { return spacing_; }
  StackAlignment alignment() const { return alignment_; }
  const std::vector<Item>& items() const { return items_; }

private:
  std::vector<const Item*> visibleItems() const;
  void placeVertically(const Rect& frame);
  void placeHorizontally(const Rect& frame);
  StackAxis axis_;
  double spacing_;
  StackAlignment alignment_;
  std::vector<Item> items_;
};

class HeadlessFolderSheet;

class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
public:
  explicit HeadlessWindow(const WindowSpec& description) : spec_(description) {}
  ~HeadlessWindow() override;

  Size contentSize() const override { return spec_.contentSize; }
  void setContent(std::shared_ptr<Stack> stack, const Margins& margins) override;
  void setCloseRequestHandler(std::function<void()> handler) override;
  void show() override;
  void makeKeyAndOrderFront() override;
  void orderOut() override;
  void deminiaturize() override;
  bool isVisible() const override { return visible_; }
  bool isMiniaturized() const override { return miniaturized_; }
  std::shared_ptr<FolderSheet> beginFolderSheet(const FolderSheetOptions& options,
                                                FolderSheetCompletion completion) override;

  const std::string& title() const { return spec_.title; }
  bool isMiniaturizable() const { return spec_.miniaturizable; }
  const Margins& margins() const { return margins_; }
  HeadlessStack* root() const { return root_; }
  // Every call the window received, in order: "show", "makeKeyAndOrderFront", "orderOut",
  // "deminiaturize".
  const std::vector<std::string>& log() const { return log_; }

  // Acting as the user. Each answers whether the input was taken.
  bool pressCloseBox();
  bool pressEscape();
  bool miniaturize();
  bool hasFolderSheet() const;
  std::optional<FolderSheetOptions> folderSheetOptions() const;
  // Confirms the open sheet with a folder URI, or cancels it with nothing.
  bool answerFolderSheet(std::optional<std::string> uri);

  // Controls in layout order, depth first.
  std::vector<HeadlessNode*> nodes() const;
  std::vector<HeadlessLabel*> labels() const;
  std::vector<HeadlessButton*> buttons() const;
  std::vector<HeadlessTextField*> textFields() const;
  std::vector<HeadlessProgressIndicator*> progressIndicators() const;
  // The one button with this title, or null.
  HeadlessButton* findButton(const std::string& title) const;
  // The one label with this text, or null.
  HeadlessLabel* findLabel(const std::string& text) const;

  // Applies the layout model to the whole window.
  void layout() const;
  // Whether a sheet blocks the window's controls.
  bool isBlocked() const { return hasFolderSheet(); }

private:
  friend class HeadlessFolderSheet;
  void sheetEnded(const HeadlessFolderSheet* sheet);

  WindowSpec spec_;
  Margins margins_;
  std::shared_ptr<Stack> content_;
  HeadlessStack* root_ = nullptr;
  std::function<void()> closeRequestHandler_;
  bool visible_ = false;
  bool miniaturized_ = false;
  std::vector<std::string> log_;
  struct OpenSheet {
    std::weak_ptr<HeadlessFolderSheet> handle;
    FolderSheetOptions options;
    FolderSheetCompletion completion;
  };
  std::optional<OpenSheet> sheet_;
};

class HeadlessFolderSheet final : public FolderSheet {
public:
  explicit HeadlessFolderSheet(std::weak_ptr<HeadlessWindow> window) : window_(std::move(window)) {}
  ~HeadlessFolderSheet() override;
  void cancel() override;

private:
  std::weak_ptr<HeadlessWindow> window_;
};

class HeadlessToolkit final : public Toolkit {
public:
  std::shared_ptr<Window> makeWindow(const WindowSpec& description) override;
  std::shared_ptr<Label> makeLabel(const std::string& text, const LabelStyle& style) override;
  std::shared_ptr<TextField> makeTextField(const std::string& text) override;
  std::shared_ptr<Button> makeButton(const std::string& title) override;
  std::shared_ptr<ProgressIndicator> makeProgressIndicator(ProgressStyle style) override;
  std::shared_ptr<Stack> makeStack(StackAxis axis, double spacing,
                                   StackAlignment alignment) override;
  std::shared_ptr<View> makeSpacer() override;
  void runModalAlert(const AlertText& text) override { alerts_.push_back(text); }

  // Windows made so far that are still alive, oldest first; the toolkit keeps none alive.
  std::vector<std::shared_ptr<HeadlessWindow>> windows() const;
  std::shared_ptr<HeadlessWindow> lastWindow() const;
  const std::vector<AlertText>& alerts() const { return alerts_; }

private:
  std::vector<std::weak_ptr<HeadlessWindow>> windows_;
  std::vector<AlertText> alerts_;
};

} // namespace tb
