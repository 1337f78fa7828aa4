/*
 * Declares the GTK-backed implementations of the toolkit's views, windows and folder sheet. Every
 * view wrapper derives from GtkNode, which holds the widget reference, the main queue and the
 * hidden and fixed-size state. The GtkControl template forwards each interface's common view calls
 * to GtkNode's protected apply helpers, so a concrete control writes only its own methods. Row
 * layout queries nodes through sharesRowWidth, isSpacer and collect, and a stack's collect also
 * reports the nodes inside it. GtkWindowControl holds the content stack and its widget, looks up a
 * button marked for Escape, and tracks one folder sheet through a weak reference.
 */
#pragma once

// The GTK widgets behind the toolkit's controls. Each wrapper owns one reference to its widget and
// connects its signals with itself as the handler data; its destructor disconnects them at once
// and leaves the release of the widget to the main queue.

#include "platform/Dispatch.h"
#include "platform/Ui.h"

#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {

// Owns a widget reference; the last owner hands the release to the main queue. A toplevel is
// destroyed there too, since GTK keeps toplevels alive by itself.
using WidgetRef = std::shared_ptr<GtkWidget>;
WidgetRef adoptWidget(GtkWidget* widget, MainQueue& queue, bool toplevel = false);

class GtkButtonControl;

// Copying is deleted because the widget's signal handlers carry this object's address as their
// data: a copy would share the widget while the handlers still point at the original.
class GtkNode {
public:
  virtual ~GtkNode();
  GtkNode(const GtkNode&) = delete;
  GtkNode& operator=(const GtkNode&) = delete;

  GtkWidget* widget() const { return widget_.get(); }
  // Labels, text fields and spacers share the width a row's other views leave.
  virtual bool sharesRowWidth() const { return false; }
  virtual bool isSpacer() const { return false; }
  // The width starts at -1, and any negative value means no fixed width; a width of 0 still counts
  // as fixed.
  bool hasFixedWidth() const { return fixedWidth_ >= 0; }
  // This node and every node inside it, depth first.
  virtual void collect(std::vector<GtkNode*>& into) { into.push_back(this); }

protected:
  GtkNode(GtkWidget* widget, MainQueue& queue);
  void applyHidden(bool hidden);
  void applyToolTip(const std::string& text);
  void applyAccessibilityLabel(const std::string& text);
  void applyFixedSize(int width, int height);
  Rect currentFrame() const;

  MainQueue& queue_;
  WidgetRef widget_;
  bool hidden_ = false;
  int fixedWidth_ = -1;
  int fixedHeight_ = -1;
};

// Joins one toolkit interface to GtkNode. isHidden answers from the stored hidden_ flag rather
// than asking GTK whether the widget is visible.
template <class Interface> class GtkControl : public Interface, public GtkNode {
public:
  void setHidden(bool hidden) override { applyHidden(hidden); }
  bool isHidden() const override { return hidden_; }
  void setToolTip(const std::string& text) override { applyToolTip(text); }
  void setAccessibilityLabel(const std::string& text) override { applyAccessibilityLabel(text); }
  // Points are truncated toward zero, so 12.7 becomes 12. The current fixed height is passed
  // along, so setting the width keeps an earlier height, and the height setter below does the same
  // for the width.
  void setFixedWidth(double points) override {
    applyFixedSize(static_cast<int>(points), fixedHeight_);
  }
  void setFixedHeight(double points) override {
    applyFixedSize(fixedWidth_, static_cast<int>(points));
  }
  Rect frame() const override { return currentFrame(); }

protected:
  GtkControl(GtkWidget* widget, MainQueue& queue) : GtkNode(widget, queue) {}
};

class GtkLabelControl final : public GtkControl<Label> {
public:
  GtkLabelControl(const std::string& text, const LabelStyle& style, MainQueue& queue);
  void setText(const std::string& text) override;
  std::string text() const override;
  void setFixedHeight(double points) override;
  // Once a label has a fixed width, it no longer takes part in sharing the row's leftover width.
  bool sharesRowWidth() const override { return !hasFixedWidth(); }

private:
  static std::string shownText(const std::string& text, const LabelStyle& style);
  void fitLinesInto(int height);
  LabelStyle style_;
  // As given; GTK may be showing it with its line feeds replaced.
  std::string text_;
};

class GtkTextFieldControl final : public GtkControl<TextField> {
public:
  GtkTextFieldControl(const std::string& text, MainQueue& queue);
  ~GtkTextFieldControl() override;
  void setText(const std::string& text) override;
  std::string text() const override;
  void setEnabled(bool enabled) override;
  bool isEnabled() const override;
  void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }
  void setOnSubmit(std::function<void()> onSubmit) override { onSubmit_ = std::move(onSubmit); }
  bool sharesRowWidth() const override { return !hasFixedWidth(); }

private:
  static void changed(GtkEditable* editable, gpointer self);
  static void activated(GtkEntry* entry, gpointer self);
  bool settingText_ = false;
  std::function<void()> onChange_;
  std::function<void()> onSubmit_;
};

class GtkButtonControl final : public GtkControl<Button> {
public:
  GtkButtonControl(const std::string& title, MainQueue& queue);
  ~GtkButtonControl() override;
  void setTitle(const std::string& title) override;
  std::string title() const override;
  void setEnabled(bool enabled) override;
  bool isEnabled() const override;
  void setSymbol(Symbol symbol, const std::string& description) override;
  void setEscapeKeyEquivalent() override { escape_ = true; }
  void setAction(std::function<void()> action) override { action_ = std::move(action); }

  bool hasEscapeKeyEquivalent() const { return escape_; }
  // Enabled, shown and inside a shown window: what a key equivalent needs.
  bool canActivate() const;

private:
  static void clicked(GtkButton* button, gpointer self);
  std::string title_;
  bool escape_ = false;
  std::function<void()> action_;
};

class GtkProgressControl final : public GtkControl<ProgressIndicator> {
public:
  GtkProgressControl(ProgressStyle style, MainQueue& queue);
  ~GtkProgressControl() override;
  void startAnimation() override;
  void stopAnimation() override;
  bool isAnimating() const override { return animating_; }
  void setIndeterminate(bool indeterminate) override;
  void setValue(double value) override;

private:
  static gboolean pulse(gpointer self);
  void showValue();
  ProgressStyle style_;
  bool animating_ = false;
  bool indeterminate_ = true;
  double value_ = 0;
  // 0 stands for no pulse timer installed, since GLib never returns 0 as a source id.
  guint pulseSource_ = 0;
};

class GtkSpacerControl final : public GtkControl<View> {
public:
  explicit GtkSpacerControl(MainQueue& queue);
  // Unlike labels and text fields, a spacer shares the leftover width even when a fixed width has
  // been set.
  bool sharesRowWidth() const override { return true; }
  bool isSpacer() const override { return true; }
};

class GtkStackControl final : public GtkControl<Stack> {
public:
  GtkStackControl(StackAxis axis, double spacing, StackAlignment alignment, MainQueue& queue);
  void addArranged(std::shared_ptr<View> view, Arrangement arrangement) override;
  void collect(std::vector<GtkNode*>& into) override;

private:
  StackAxis axis_;
  StackAlignment alignment_;
  // Holding each arranged view keeps its wrapper, and with it the widget reference and the signal
  // handlers, alive as long as the stack itself.
  std::vector<std::shared_ptr<View>> items_;
};

// This is not a View, so it takes no part in stack layout. open_ starts true, and cancel goes
// through the same end() as a dialog response.
class GtkFolderSheetControl final : public FolderSheet {
public:
  GtkFolderSheetControl(GtkWindow* parent, const FolderSheetOptions& options,
                        FolderSheetCompletion completion, MainQueue& queue);
  ~GtkFolderSheetControl() override;
  void cancel() override { end(); }
  bool isOpen() const { return open_; }
  GtkWidget* dialog() const { return dialog_.get(); }

private:
  static void responded(GtkDialog* dialog, gint response, gpointer self);
  void end();
  WidgetRef dialog_;
  FolderSheetCompletion completion_;
  bool open_ = true;
};

class GtkWindowControl final : public Window {
public:
  GtkWindowControl(const WindowSpec& description, MainQueue& queue);
  ~GtkWindowControl() override;
  // Answers from the size stored in spec_, not from the live GTK window's allocation.
  Size contentSize() const override { return spec_.contentSize; }
  void setContent(std::shared_ptr<Stack> stack, const Margins& margins) override;
  void setCloseRequestHandler(std::function<void()> handler) override;
  void show() override;
  void makeKeyAndOrderFront() override;
  void orderOut() override;
  void deminiaturize() override;
  bool isVisible() const override;
  bool isMiniaturized() const override { return iconified_; }
  std::shared_ptr<FolderSheet> beginFolderSheet(const FolderSheetOptions& options,
                                                FolderSheetCompletion completion) override;

  GtkWindow* window() const { return GTK_WINDOW(window_.get()); }

private:
  static gboolean deleted(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean keyPressed(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean stateChanged(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void realized(GtkWidget* widget, gpointer self);
  static void shown(GtkWidget* widget, gpointer self);
  GtkButtonControl* escapeButton() const;

  WindowSpec spec_;
  MainQueue& queue_;
  WidgetRef window_;
  WidgetRef contentView_;
  std::shared_ptr<Stack> content_;
  std::function<void()> closeRequestHandler_;
  // This is weak, so the window never keeps a sheet alive: the sheet lives only as long as the
  // caller of beginFolderSheet holds the returned pointer.
  std::weak_ptr<GtkFolderSheetControl> sheet_;
  bool iconified_ = false;
};

} // namespace tb
