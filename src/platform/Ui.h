#pragma once

// Our window toolkit: what the shell's native windows need, and no more. Window controllers are
// portable code over these interfaces; the program runs them on GTK 3 (src/platform/linux) and
// the tests on a headless backend that records every control's state (tests/support).
//
// Everything here belongs to the main thread. Sizes are in points; a point is one pixel.
// Layout is declarative: a window holds one stack pinned inside its content area, and stacks hold
// controls and further stacks. Frames follow from that; nobody sets a frame directly.
//
// Callbacks given to controls may drop the last reference to the control, its window or the
// controller that owns them; backends never touch a control after calling out, and release
// native widgets only once the call that released them has returned.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tb {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// Content-area coordinates: origin at the top-left corner, y growing downwards.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

enum class FontWeight { regular, semibold };

struct Font {
  enum class Family { system, monospaced };
  Family family = Family::system;
  // Zero means the standard size of label text, 13 points.
  double points = 0;
  FontWeight weight = FontWeight::regular;

  static Font label() { return {}; }
  static Font system(double points, FontWeight weight = FontWeight::regular) {
    return {Family::system, points, weight};
  }
  static Font monospaced(double points) {
    return {Family::monospaced, points, FontWeight::regular};
  }
  bool operator==(const Font&) const = default;
};

// Where text that does not fit is cut.
enum class Truncation { end, middle };

enum class TextTone { primary, secondary };

struct LabelStyle {
  Font font = Font::label();
  // A wrapping label breaks its text into lines, at most `maximumLines` of them (zero: no limit);
  // a plain label shows one line. Given a fixed height too, the label keeps that many lines within
  // it, setting them closer where the font's own line height would not fit.
  bool wraps = true;
  int maximumLines = 0;
  Truncation truncation = Truncation::end;
  bool selectable = false;
  TextTone tone = TextTone::primary;
};

// Anything that can sit in a stack.
class View {
public:
  virtual ~View() = default;
  virtual void setHidden(bool hidden) = 0;
  virtual bool isHidden() const = 0;
  // An empty text removes the tool tip.
  virtual void setToolTip(const std::string& text) = 0;
  virtual void setAccessibilityLabel(const std::string& text) = 0;
  virtual void setFixedWidth(double points) = 0;
  virtual void setFixedHeight(double points) = 0;
  // Where the view sits in its window now; all zero before it is laid out.
  virtual Rect frame() const = 0;
};

class Label : public View {
public:
  virtual void setText(const std::string& text) = 0;
  virtual std::string text() const = 0;
};

// A one-line editable text field.
class TextField : public View {
public:
  virtual void setText(const std::string& text) = 0;
  virtual std::string text() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
  // Called after each edit by the user; never for setText().
  virtual void setOnChange(std::function<void()> onChange) = 0;
  // Called when the user presses Return in the field.
  virtual void setOnSubmit(std::function<void()> onSubmit) = 0;
};

enum class Symbol { folder };

// A rounded push button.
class Button : public View {
public:
  virtual void setTitle(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
  // Shows only the symbol, without a title; `description` is what assistive technology reads.
  virtual void setSymbol(Symbol symbol, const std::string& description) = 0;
  // The Escape key presses this button while it is enabled and shown.
  virtual void setEscapeKeyEquivalent() = 0;
  virtual void setAction(std::function<void()> action) = 0;
};

enum class ProgressStyle { spinning, bar };

// A progress indicator is hidden while it is stopped.
class ProgressIndicator : public View {
public:
  virtual void startAnimation() = 0;
  virtual void stopAnimation() = 0;
  virtual bool isAnimating() const = 0;
  // A bar is indeterminate from creation; a determinate one shows `value` from 0 to 100.
  virtual void setIndeterminate(bool indeterminate) = 0;
  virtual void setValue(double value) = 0;
};

enum class StackAxis { vertical, horizontal };

// Vertical stacks align their views on the leading or trailing edge or the centre; horizontal
// stacks read leading as top, trailing as bottom and centre as the vertical centre.
enum class StackAlignment { leading, trailing, center };

// How an arranged view takes the stack's width. In a vertical stack a full-width view is as wide
// as the stack. In a horizontal stack labels, text fields and spacers share whatever width the
// other views leave, so the option changes nothing there.
enum class Arrangement { natural, fullWidth };

class Stack : public View {
public:
  virtual void addArranged(std::shared_ptr<View> view,
                           Arrangement arrangement = Arrangement::natural) = 0;
};

// Where a window's stack sits in its content area, in points inside each edge. With
// `bottomAtLeast` the stack keeps its natural height and the space below it stays empty;
// otherwise it fills the height and flexible spacers take what its views leave.
struct Margins {
  double leading = 0;
  double trailing = 0;
  double top = 0;
  double bottom = 0;
  bool bottomAtLeast = false;
};

struct FolderSheetOptions {
  std::string title{};
  // The confirm button's title; the toolkit's own when absent.
  std::optional<std::string> prompt{};
  // An absolute path where the chooser starts.
  std::optional<std::string> startingFolder{};
};

// An open folder chooser. Its completion runs only while the owner still holds this handle and
// has not cancelled it: cancelling, or dropping the handle, ends the chooser without an answer.
class FolderSheet {
public:
  virtual ~FolderSheet() = default;
  virtual void cancel() = 0;
};

// The chosen folder as the URI the toolkit reports (a "file:" URI for a local folder), or nothing
// when the user cancelled.
using FolderSheetCompletion = std::function<void(std::optional<std::string> uri)>;

struct WindowSpec {
  Size contentSize{};
  std::string title{};
  // Windows are titled and closable; only some may also be minimised.
  bool miniaturizable = false;
};

// A window of fixed content size, placed at the screen origin and never centred. It never closes
// or destroys itself: the close box only asks the handler, and the window stays until its owner
// drops it. Hiding it is ordering it out.
class Window {
public:
  virtual ~Window() = default;
  virtual Size contentSize() const = 0;
  virtual void setContent(std::shared_ptr<Stack> stack, const Margins& margins) = 0;
  // Called when the user presses the close box.
  virtual void setCloseRequestHandler(std::function<void()> handler) = 0;
  virtual void show() = 0;
  virtual void makeKeyAndOrderFront() = 0;
  virtual void orderOut() = 0;
  virtual void deminiaturize() = 0;
  virtual bool isVisible() const = 0;
  virtual bool isMiniaturized() const = 0;
  // Runs a folder chooser on this window: folders only, one selection, no creation of folders,
  // symbolic links left as chosen. At most one runs at a time; a second request while one is
  // open is refused with no handle and no completion.
  virtual std::shared_ptr<FolderSheet> beginFolderSheet(const FolderSheetOptions& options,
                                                        FolderSheetCompletion completion) = 0;
};

struct AlertText {
  std::string title{};
  std::string message{};
  std::string button{};
};

class Toolkit {
public:
  virtual ~Toolkit() = default;
  virtual std::shared_ptr<Window> makeWindow(const WindowSpec& description) = 0;
  virtual std::shared_ptr<Label> makeLabel(const std::string& text, const LabelStyle& style) = 0;
  virtual std::shared_ptr<TextField> makeTextField(const std::string& text) = 0;
  virtual std::shared_ptr<Button> makeButton(const std::string& title) = 0;
  virtual std::shared_ptr<ProgressIndicator> makeProgressIndicator(ProgressStyle style) = 0;
  virtual std::shared_ptr<Stack> makeStack(StackAxis axis, double spacing,
                                           StackAlignment alignment) = 0;
  // An empty view that takes the space its stack's other views leave along the stack's axis.
  virtual std::shared_ptr<View> makeSpacer() = 0;
  // Shows a modal alert with one button and returns once the user has dismissed it.
  virtual void runModalAlert(const AlertText& text) = 0;
};

} // namespace tb
