/*
 * Provides a toolkit with no display for tests. Nodes form a tree of stacks under a window, and
 * layout is recomputed from rough text and control metrics whenever a frame is asked for. Input
 * methods act only when a control is enabled, not hidden through any ancestor, and in a window
 * that is not blocked. A window holds its root stack and clears the root's back pointer when the
 * root is replaced or the window is destroyed; the toolkit keeps only weak references to the
 * windows it made. Folder sheets are tracked through a weak handle, so a sheet its owner has
 * released no longer counts.
 */
#include "support/HeadlessToolkit.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/MainThread.h"

namespace tb {
namespace {

// Used when a label style leaves the point size at zero or below.
constexpr double defaultLabelPoints = 13;
constexpr double buttonHeight = 24;

// For example, three ASCII letters and one two-byte character count as 4.
double characterCount(const std::string& text) {
  // UTF-8 lead bytes only, so a character counts once.
  return static_cast<double>(std::count_if(text.begin(), text.end(), [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  }));
}

// Sends input to the node's window only when nothing blocks it.
bool windowAcceptsInput(const HeadlessNode& node) {
  const HeadlessWindow* window = node.window();
  return window == nullptr || !window->isBlocked();
}

// Searches depth first in stack order, parent before children; a match that is also a stack still
// has its items searched.
template <class T> void collect(HeadlessNode* node, std::vector<T*>& into) {
  if (auto* wanted = dynamic_cast<T*>(node))
    into.push_back(wanted);
  if (auto* stack = dynamic_cast<HeadlessStack*>(node))
    for (const auto& item : stack->items())
      collect(item.node, into);
}

} // namespace

// --- HeadlessNode ---------------------------------------------------------------------------

bool HeadlessNode::isEffectivelyHidden() const {
  // A node is hidden if it or any ancestor is hidden; stack layout itself looks only at each
  // node's own flag.
  for (const HeadlessNode* node = this; node != nullptr; node = node->parent_)
    if (node->hidden_)
      return true;
  return false;
}

// Climbs to the top node; only a stack set as a window's content has rootOf_ set, so a tree not
// attached to a window gives null.
HeadlessWindow* HeadlessNode::window() const {
  const HeadlessNode* node = this;
  while (node->parent_ != nullptr)
    node = node->parent_;
  return node->rootOf_;
}

// A fixed width both replaces the width offered to naturalSize and overrides the width it returns,
// so a wrapping label counts its lines at its fixed width.
Size HeadlessNode::constrainedSize(double availableWidth) const {
  Size size = naturalSize(fixedWidth_.value_or(availableWidth));
  if (fixedWidth_)
    size.width = *fixedWidth_;
  if (fixedHeight_)
    size.height = *fixedHeight_;
  return size;
}

// Lays out the whole window first, so the frame reflects the current text and visibility; a node
// in no window returns the frame from its last placement.
Rect HeadlessNode::currentFrame() const {
  if (const HeadlessWindow* owner = window())
    owner->layout();
  return frame_;
}

// --- Controls ---------------------------------------------------------------------------------

double HeadlessLabel::lineHeight() const {
  // For example, 13 points gives ceil(16.25) = 17.
  double points = style_.font.points > 0 ? style_.font.points : defaultLabelPoints;
  return std::ceil(points * 1.25);
}

double HeadlessLabel::textWidth() const {
  double points = style_.font.points > 0 ? style_.font.points : defaultLabelPoints;
  // Monospaced text is estimated wider: 10 characters at 13 points give 78, otherwise 65.
  double perCharacter = style_.font.family == Font::Family::monospaced ? 0.6 : 0.5;
  return characterCount(text_) * points * perCharacter;
}

int HeadlessLabel::linesAt(double width) const {
  // A label that does not wrap always takes one line, as does a width of zero or less.
  if (!style_.wraps || width <= 0)
    return 1;
  // For example, text 130 wide in a width of 50 gives ceil(2.6) = 3 lines, capped by maximumLines
  // when that is positive.
  int needed = std::max(1, static_cast<int>(std::ceil(textWidth() / width)));
  return style_.maximumLines > 0 ? std::min(needed, style_.maximumLines) : needed;
}

int HeadlessLabel::lineCount() const {
  // Uses the width that the latest layout gave the label.
  return linesAt(currentFrame().width);
}

Size HeadlessLabel::naturalSize(double availableWidth) const {
  // The natural width never exceeds the width offered, and the line count is taken at that width.
  double width = std::min(textWidth(), availableWidth);
  return {width, linesAt(availableWidth) * lineHeight()};
}

Size HeadlessTextField::naturalSize(double) const {
  return {96, 22};
}

bool HeadlessTextField::acceptsInput() const {
  return enabled_ && !isEffectivelyHidden() && windowAcceptsInput(*this);
}

bool HeadlessTextField::type(const std::string& text) {
  if (!acceptsInput())
    return false;
  // The whole text is replaced; onChange runs even when the new text equals the old.
  text_ = text;
  // Callbacks run from a copy, so a handler that replaces or clears them on this field still runs
  // to its end.
  if (auto onChange = onChange_)
    onChange();
  return true;
}

bool HeadlessTextField::pressReturn() {
  if (!acceptsInput())
    return false;
  if (auto onSubmit = onSubmit_)
    onSubmit();
  return true;
}

void HeadlessButton::setSymbol(Symbol symbol, const std::string& description) {
  // Showing a symbol clears the title, so findButton no longer finds the button by its old title.
  symbol_ = symbol;
  title_.clear();
  accessibilityLabel_ = description;
}

Size HeadlessButton::naturalSize(double) const {
  // For example, a five-character title gives 16 + 35 = 51; a symbol button is 36 wide.
  double width = symbol_ ? 36 : 16 + 7 * characterCount(title_);
  return {width, buttonHeight};
}

bool HeadlessButton::isClickable() const {
  return enabled_ && !isEffectivelyHidden() && windowAcceptsInput(*this);
}

bool HeadlessButton::click() {
  if (!isClickable())
    return false;
  // The action may release this button; it runs from a copy and nothing here follows it.
  if (auto action = action_)
    action();
  return true;
}

Size HeadlessProgressIndicator::naturalSize(double) const {
  return style_ == ProgressStyle::spinning ? Size{16, 16} : Size{96, 20};
}

Size HeadlessSpacer::naturalSize(double) const {
  return {0, 0};
}

// --- Stacks -----------------------------------------------------------------------------------

void HeadlessStack::addArranged(std::shared_ptr<View> view, Arrangement arrangement) {
  // Stops the program for a view from another toolkit or one already in a stack, so each node has
  // at most one parent.
  auto* node = dynamic_cast<HeadlessNode*>(view.get());
  if (node == nullptr || node->parent_ != nullptr)
    stopProgram("a stack takes only new headless views");
  node->parent_ = this;
  items_.push_back({std::move(view), node, arrangement});
}

// Only each item's own flag counts here; the children of a hidden stack leave with the stack
// itself.
std::vector<const HeadlessStack::Item*> HeadlessStack::visibleItems() const {
  std::vector<const Item*> visible;
  for (const auto& item : items_)
    if (!item.node->hiddenFlag())
      visible.push_back(&item);
  return visible;
}

namespace {

// Labels, text fields and spacers without a fixed width split the row's free width; other nodes
// keep their natural width.
bool sharesRowWidth(const HeadlessNode& node) {
  if (node.fixedWidth())
    return false;
  return node.kind() == HeadlessNode::Kind::label || node.kind() == HeadlessNode::Kind::textField ||
         node.kind() == HeadlessNode::Kind::spacer;
}

// n items have n - 1 gaps: three items with spacing 8 use 16.
double gaps(std::size_t count, double spacing) {
  return count > 1 ? spacing * static_cast<double>(count - 1) : 0;
}

} // namespace

// A vertical stack takes the widest child and the sum of the heights, and a horizontal stack the
// reverse; in both cases each child is offered the full available width.
Size HeadlessStack::naturalSize(double availableWidth) const {
  auto visible = visibleItems();
  Size size;
  if (axis_ == StackAxis::vertical) {
    for (const Item* item : visible) {
      Size child = item->node->constrainedSize(availableWidth);
      size.width = std::max(size.width, child.width);
      size.height += child.height;
    }
    size.height += gaps(visible.size(), spacing_);
  } else {
    for (const Item* item : visible) {
      Size child = item->node->constrainedSize(availableWidth);
      size.width += child.width;
      size.height = std::max(size.height, child.height);
    }
    size.width += gaps(visible.size(), spacing_);
  }
  return size;
}

void HeadlessStack::place(const Rect& frame) {
  frame_ = frame;
  if (axis_ == StackAxis::vertical)
    placeVertically(frame);
  else
    placeHorizontally(frame);
}

// Two passes: the first measures each visible item and counts the spacers without a fixed height;
// the second places the items top to bottom, giving each such spacer an equal share of the
// leftover height.
void HeadlessStack::placeVertically(const Rect& frame) {
  auto visible = visibleItems();
  std::vector<Size> sizes;
  double used = gaps(visible.size(), spacing_);
  std::size_t spacers = 0;
  for (const Item* item : visible) {
    Size size = item->node->constrainedSize(frame.width);
    // Full-width items stretch to the frame's width unless their width is fixed; their height is
    // measured at that width.
    if (item->arrangement == Arrangement::fullWidth && !item->node->fixedWidth())
      size = {frame.width, item->node->constrainedSize(frame.width).height};
    size.width = std::min(size.width, frame.width);
    sizes.push_back(size);
    used += size.height;
    if (item->node->kind() == Kind::spacer && !item->node->fixedHeight())
      ++spacers;
  }
  // For example, a frame 200 high with items using 140 and two spacers gives each spacer 30 more;
  // when the items overflow, the spacers get nothing extra.
  double extra =
      spacers > 0 ? std::max(0.0, frame.height - used) / static_cast<double>(spacers) : 0;
  double y = frame.y;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const Item* item = visible[i];
    Size size = sizes[i];
    if (item->node->kind() == Kind::spacer && !item->node->fixedHeight()) {
      size.width = frame.width;
      size.height += extra;
    }
    double x = frame.x;
    if (alignment_ == StackAlignment::trailing)
      x = frame.x + frame.width - size.width;
    else if (alignment_ == StackAlignment::center)
      x = frame.x + (frame.width - size.width) / 2;
    item->node->place({x, y, size.width, size.height});
    y += size.height + spacing_;
  }
}

void HeadlessStack::placeHorizontally(const Rect& frame) {
  auto visible = visibleItems();
  // The first pass sums the gaps and the widths of items that keep their width, and counts the
  // items that share.
  double fixed = gaps(visible.size(), spacing_);
  std::size_t sharing = 0;
  for (const Item* item : visible) {
    if (sharesRowWidth(*item->node))
      ++sharing;
    else
      fixed += item->node->constrainedSize(frame.width).width;
  }
  // For example, a width of 300 holding a 51-wide button and two labels, with gaps of 16, gives
  // each label (300 - 67) / 2 = 116.5.
  double share =
      sharing > 0 ? std::max(0.0, frame.width - fixed) / static_cast<double>(sharing) : 0;
  double x = frame.x;
  for (const Item* item : visible) {
    double width =
        sharesRowWidth(*item->node) ? share : item->node->constrainedSize(frame.width).width;
    // Heights are measured at the width given, so a wrapping label in a narrow share grows taller.
    double height = item->node->constrainedSize(width).height;
    if (item->node->kind() == Kind::spacer)
      height = frame.height;
    double y = frame.y;
    if (alignment_ == StackAlignment::trailing)
      y = frame.y + frame.height - height;
    else if (alignment_ == StackAlignment::center)
      y = frame.y + (frame.height - height) / 2;
    item->node->place({x, y, width, height});
    x += width + spacing_;
  }
}

// --- Window -----------------------------------------------------------------------------------

HeadlessWindow::~HeadlessWindow() {
  // Detaches the root stack so that window() on its nodes returns null once the window is gone.
  if (root_ != nullptr)
    root_->rootOf_ = nullptr;
}

void HeadlessWindow::setContent(std::shared_ptr<Stack> stack, const Margins& margins) {
  auto* node = dynamic_cast<HeadlessStack*>(stack.get());
  // Stops the program unless the stack is a headless stack with no parent that is not already a
  // window's content.
  if (node == nullptr || node->parent_ != nullptr || node->rootOf_ != nullptr)
    stopProgram("a window takes only a new headless stack");
  // The previous root is detached first, so it no longer reaches this window.
  if (root_ != nullptr)
    root_->rootOf_ = nullptr;
  node->rootOf_ = this;
  root_ = node;
  // content_ owns the stack; root_ is the same object seen as a node.
  content_ = std::move(stack);
  margins_ = margins;
}

void HeadlessWindow::setCloseRequestHandler(std::function<void()> handler) {
  closeRequestHandler_ = std::move(handler);
}

void HeadlessWindow::show() {
  log_.push_back("show");
  visible_ = true;
}

void HeadlessWindow::makeKeyAndOrderFront() {
  log_.push_back("makeKeyAndOrderFront");
  visible_ = true;
}

void HeadlessWindow::orderOut() {
  log_.push_back("orderOut");
  visible_ = false;
}

void HeadlessWindow::deminiaturize() {
  log_.push_back("deminiaturize");
  miniaturized_ = false;
}

bool HeadlessWindow::miniaturize() {
  // Refused when the spec does not allow it or the window is not shown.
  if (!spec_.miniaturizable || !visible_)
    return false;
  miniaturized_ = true;
  return true;
}

bool HeadlessWindow::pressCloseBox() {
  // A blocked window ignores the close box; otherwise the press reports true even when no handler
  // is set.
  if (isBlocked())
    return false;
  if (auto handler = closeRequestHandler_)
    handler();
  return true;
}

bool HeadlessWindow::pressEscape() {
  // While the window is blocked, Escape answers the sheet with no folder.
  if (isBlocked())
    return answerFolderSheet(std::nullopt);
  // The first clickable button in tree order whose key equivalent is Escape gets the click.
  for (HeadlessButton* button : buttons())
    if (button->hasEscapeKeyEquivalent() && button->isClickable())
      return button->click();
  return false;
}

std::shared_ptr<FolderSheet> HeadlessWindow::beginFolderSheet(const FolderSheetOptions& options,
                                                              FolderSheetCompletion completion) {
  // Only one sheet at a time: a second request gets null while the first handle is alive.
  if (hasFolderSheet())
    return nullptr;
  // The window keeps only a weak handle, so the caller's shared pointer decides how long the sheet
  // lasts.
  auto handle = std::make_shared<HeadlessFolderSheet>(weak_from_this());
  sheet_ = OpenSheet{handle, options, std::move(completion)};
  return handle;
}

bool HeadlessWindow::hasFolderSheet() const {
  // A sheet whose handle has been released counts as gone even before sheetEnded clears it.
  return sheet_ && !sheet_->handle.expired();
}

std::optional<FolderSheetOptions> HeadlessWindow::folderSheetOptions() const {
  if (!hasFolderSheet())
    return std::nullopt;
  return sheet_->options;
}

bool HeadlessWindow::answerFolderSheet(std::optional<std::string> uri) {
  // Also clears an entry left behind by a released handle.
  if (!hasFolderSheet()) {
    sheet_.reset();
    return false;
  }
  // The completion is moved out and the sheet cleared before the completion runs, so it can begin
  // a new sheet.
  auto completion = std::move(sheet_->completion);
  sheet_.reset();
  if (completion)
    completion(std::move(uri));
  return true;
}

void HeadlessWindow::sheetEnded(const HeadlessFolderSheet* sheet) {
  // Clears the entry when the ending sheet is the current one or the current handle is already
  // gone; an older sheet ending leaves a newer one open.
  if (sheet_ && (sheet_->handle.expired() || sheet_->handle.lock().get() == sheet))
    sheet_.reset();
}

std::vector<HeadlessNode*> HeadlessWindow::nodes() const {
  std::vector<HeadlessNode*> all;
  if (root_ != nullptr)
    collect(static_cast<HeadlessNode*>(root_), all);
  return all;
}

std::vector<HeadlessLabel*> HeadlessWindow::labels() const {
  std::vector<HeadlessLabel*> found;
  if (root_ != nullptr)
    collect(static_cast<HeadlessNode*>(root_), found);
  return found;
}

std::vector<HeadlessButton*> HeadlessWindow::buttons() const {
  std::vector<HeadlessButton*> found;
  if (root_ != nullptr)
    collect(static_cast<HeadlessNode*>(root_), found);
  return found;
}

std::vector<HeadlessTextField*> HeadlessWindow::textFields() const {
  std::vector<HeadlessTextField*> found;
  if (root_ != nullptr)
    collect(static_cast<HeadlessNode*>(root_), found);
  return found;
}

std::vector<HeadlessProgressIndicator*> HeadlessWindow::progressIndicators() const {
  std::vector<HeadlessProgressIndicator*> found;
  if (root_ != nullptr)
    collect(static_cast<HeadlessNode*>(root_), found);
  return found;
}

// Returns null both when no button and when more than one button has the title, so a test never
// acts on an ambiguous match.
HeadlessButton* HeadlessWindow::findButton(const std::string& title) const {
  HeadlessButton* match = nullptr;
  for (HeadlessButton* button : buttons()) {
    if (button->title() != title)
      continue;
    if (match != nullptr)
      return nullptr;
    match = button;
  }
  return match;
}

HeadlessLabel* HeadlessWindow::findLabel(const std::string& text) const {
  HeadlessLabel* match = nullptr;
  for (HeadlessLabel* label : labels()) {
    if (label->text() != text)
      continue;
    if (match != nullptr)
      return nullptr;
    match = label;
  }
  return match;
}

void HeadlessWindow::layout() const {
  if (root_ == nullptr)
    return;
  Size content = spec_.contentSize;
  // The content size minus the margins, never negative.
  double width = std::max(0.0, content.width - margins_.leading - margins_.trailing);
  double available = std::max(0.0, content.height - margins_.top - margins_.bottom);
  // With bottomAtLeast the root takes its natural height up to the space available, leaving the
  // rest below it; otherwise it fills the whole height.
  double height = margins_.bottomAtLeast ? std::min(available, root_->constrainedSize(width).height)
                                         : available;
  root_->place({margins_.leading, margins_.top, width, height});
}

// --- Folder sheet -----------------------------------------------------------------------------

HeadlessFolderSheet::~HeadlessFolderSheet() {
  // Tells the window only if the window still exists.
  if (auto window = window_.lock())
    window->sheetEnded(this);
}

void HeadlessFolderSheet::cancel() {
  // Taking the window out with exchange means a second cancel, or the later destructor, reports
  // nothing.
  if (auto window = std::exchange(window_, {}).lock())
    window->sheetEnded(this);
}

// --- Toolkit ----------------------------------------------------------------------------------

std::shared_ptr<Window> HeadlessToolkit::makeWindow(const WindowSpec& description) {
  auto window = std::make_shared<HeadlessWindow>(description);
  // Only a weak reference is kept: the caller owns the window, and windows() lists those still
  // alive.
  windows_.push_back(window);
  return window;
}

std::shared_ptr<Label> HeadlessToolkit::makeLabel(const std::string& text,
                                                  const LabelStyle& style) {
  return std::make_shared<HeadlessLabel>(text, style);
}

std::shared_ptr<TextField> HeadlessToolkit::makeTextField(const std::string& text) {
  return std::make_shared<HeadlessTextField>(text);
}

std::shared_ptr<Button> HeadlessToolkit::makeButton(const std::string& title) {
  return std::make_shared<HeadlessButton>(title);
}

std::shared_ptr<ProgressIndicator> HeadlessToolkit::makeProgressIndicator(ProgressStyle style) {
  return std::make_shared<HeadlessProgressIndicator>(style);
}

std::shared_ptr<Stack> HeadlessToolkit::makeStack(StackAxis axis, double spacing,
                                                  StackAlignment alignment) {
  return std::make_shared<HeadlessStack>(axis, spacing, alignment);
}

std::shared_ptr<View> HeadlessToolkit::makeSpacer() {
  return std::make_shared<HeadlessSpacer>();
}

std::vector<std::shared_ptr<HeadlessWindow>> HeadlessToolkit::windows() const {
  std::vector<std::shared_ptr<HeadlessWindow>> alive;
  for (const auto& window : windows_)
    if (auto locked = window.lock())
      alive.push_back(std::move(locked));
  return alive;
}

std::shared_ptr<HeadlessWindow> HeadlessToolkit::lastWindow() const {
  // Searches newest first, skipping windows already released.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
    if (auto locked = it->lock())
      return locked;
  return nullptr;
}

} // namespace tb
