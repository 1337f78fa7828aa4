/*
 * Wraps GTK 3 widgets as the program's views: labels, text fields, buttons, progress indicators,
 * spacers and stacks derive from GtkNode, while the folder sheet and the window each own a
 * toplevel. Every widget is held through a WidgetRef from adoptWidget, whose release is posted to
 * the MainQueue, so the last unref, and the destroy of a toplevel, runs on a later turn of the
 * main queue. Node callbacks get the object as a GtkNode* and cast it back with control<T>; the
 * window and sheet pass their own pointer. Each object disconnects its handlers when destroyed. A
 * window holds one stack, and collect() walks its tree to pick the focus target and the Escape
 * button.
 */
#include "platform/linux/GtkControls.h"

#include "platform/MainThread.h"
#include "platform/linux/GtkWindowHiding.h"

#include <utility>

namespace tb {
namespace {

// Wrapped text asks for about this many characters of natural width; the stack then gives it the
// width it really has, so a long text never widens a window of fixed size.
constexpr int wrappingNaturalCharacters = 40;

// Interval of the timeout that pulses an indeterminate bar while it animates: 100 ms gives ten
// pulses a second.
constexpr guint pulseMilliseconds = 100;

// The standard label size the windows are laid out for; the theme's own is larger and would
// push their content past their fixed size.
constexpr double standardLabelPoints = 13;

// Callbacks receive `static_cast<GtkNode*>(this)`, so the pointer must first go back to GtkNode*
// before the downcast. That lets static_cast apply whatever base offset T has.
template <class T> T* control(gpointer data) {
  return static_cast<T*>(static_cast<GtkNode*>(data));
}

GtkAlign crossAlign(StackAlignment alignment) {
  switch (alignment) {
  case StackAlignment::leading:
    return GTK_ALIGN_START;
  case StackAlignment::trailing:
    return GTK_ALIGN_END;
  case StackAlignment::center:
    return GTK_ALIGN_CENTER;
  }
  // Reached only for a value outside the enumerators.
  return GTK_ALIGN_START;
}

// `lineHeight` in pixels, zero for the font's own.
void applyFont(GtkLabel* label, const Font& font, int lineHeight = 0) {
  // A new list replaces every earlier attribute. Calling this without `lineHeight` therefore also
  // drops a line height set before, which fitLinesInto relies on. The label keeps its own
  // reference, so ours is released at the end.
  PangoAttrList* attributes = pango_attr_list_new();
  // Absolute sizes are in device units: one point of ours is one pixel.
  double points = font.points > 0 ? font.points : standardLabelPoints;
  // Pango sizes are in units of 1/PANGO_SCALE (1024): the default 13 points becomes 13312 units,
  // drawn 13 pixels high.
  pango_attr_list_insert(attributes,
                         pango_attr_size_new_absolute(static_cast<int>(points * PANGO_SCALE)));
  if (font.family == Font::Family::monospaced)
    pango_attr_list_insert(attributes, pango_attr_family_new("Monospace"));
  if (font.weight == FontWeight::semibold)
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
  if (lineHeight > 0)
    pango_attr_list_insert(attributes,
                           pango_attr_line_height_new_absolute(lineHeight * PANGO_SCALE));
  gtk_label_set_attributes(label, attributes);
  pango_attr_list_unref(attributes);
}

} // namespace

// The floating reference is sunk, so the WidgetRef owns one real reference. The deleter captures
// `queue` by reference, so the queue must outlive every ref made with it. GTK itself holds
// toplevel windows, so they must be destroyed as well as unreffed to go away.
WidgetRef adoptWidget(GtkWidget* widget, MainQueue& queue, bool toplevel) {
  g_object_ref_sink(widget);
  return WidgetRef(widget, [&queue, toplevel](GtkWidget* released) {
    // The release is deferred rather than done where the last owner dropped it, which may be
    // inside one of the widget's own signal handlers.
    queue.post([released, toplevel] {
      if (toplevel)
        gtk_widget_destroy(released);
      g_object_unref(released);
    });
  });
}

// --- GtkNode ----------------------------------------------------------------------------------

GtkNode::GtkNode(GtkWidget* widget, MainQueue& queue)
    : queue_(queue), widget_(adoptWidget(widget, queue)) {
  // Shown at once so that packing the widget is enough to display it; applyHidden changes it
  // later.
  gtk_widget_show(widget);
}

GtkNode::~GtkNode() {
  // The widget can outlive this node until its queued release runs. Every subclass connects with
  // this same GtkNode* as data, so this removes all their handlers before the object is gone.
  g_signal_handlers_disconnect_by_data(widget_.get(), this);
}

void GtkNode::applyHidden(bool hidden) {
  hidden_ = hidden;
  gtk_widget_set_visible(widget_.get(), !hidden);
}

void GtkNode::applyToolTip(const std::string& text) {
  // A null text removes the tooltip rather than showing an empty one.
  gtk_widget_set_tooltip_text(widget_.get(), text.empty() ? nullptr : text.c_str());
}

void GtkNode::applyAccessibilityLabel(const std::string& text) {
  if (AtkObject* accessible = gtk_widget_get_accessible(widget_.get()))
    atk_object_set_name(accessible, text.c_str());
}

// The width is kept so setFixedHeight can reapply it while changing only the height.
void GtkNode::applyFixedSize(int width, int height) {
  fixedWidth_ = width;
  fixedHeight_ = height;
  gtk_widget_set_size_request(widget_.get(), width, height);
}

// The frame is measured from the top left of the window's single child, the content box of a
// window made here. For example, a widget 12 px right and 20 px down with a 100×24 allocation
// gives {12, 20, 100, 24}. It is empty outside a window, before realisation, or when GTK cannot
// translate the coordinates.
Rect GtkNode::currentFrame() const {
  GtkWidget* widget = widget_.get();
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  if (!GTK_IS_WINDOW(top) || !gtk_widget_get_realized(widget))
    return {};
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(top));
  int x = 0;
  int y = 0;
  if (content == nullptr || !gtk_widget_translate_coordinates(widget, content, 0, 0, &x, &y))
    return {};
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(allocation.width),
          static_cast<double>(allocation.height)};
}

// --- Label ------------------------------------------------------------------------------------

// Pango limits the lines of each paragraph, and a line feed starts a new paragraph. In a label
// with a line limit, line feeds are shown as line separators (U+2028), which break the line inside
// one paragraph, so the limit holds for the whole text. The space before each keeps the lines
// apart where an ellipsis joins them into one.
std::string GtkLabelControl::shownText(const std::string& text, const LabelStyle& style) {
  if (!style.wraps || style.maximumLines <= 0)
    return text;
  std::string shown;
  for (char c : text) {
    if (c == '\n')
      shown += " \u2028";
    else
      shown += c;
  }
  return shown;
}

GtkLabelControl::GtkLabelControl(const std::string& text, const LabelStyle& style, MainQueue& queue)
    : GtkControl(gtk_label_new(shownText(text, style).c_str()), queue), style_(style), text_(text) {
  GtkLabel* label = GTK_LABEL(widget());
  // Text sits at the top left of whatever space the stack gives the label.
  gtk_label_set_xalign(label, 0);
  gtk_label_set_yalign(label, 0);
  PangoEllipsizeMode ellipsis =
      style.truncation == Truncation::middle ? PANGO_ELLIPSIZE_MIDDLE : PANGO_ELLIPSIZE_END;
  if (style.wraps) {
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    // This caps only the natural width the label asks for; the allocation can still be narrower,
    // and then it wraps.
    gtk_label_set_max_width_chars(label, wrappingNaturalCharacters);
    if (style.maximumLines > 0) {
      // GTK limits the lines only of a label that also ellipsizes.
      gtk_label_set_lines(label, style.maximumLines);
      gtk_label_set_ellipsize(label, ellipsis);
    }
  } else {
    // A label that does not wrap stays on one line and is ellipsized where it is cut.
    gtk_label_set_single_line_mode(label, TRUE);
    gtk_label_set_ellipsize(label, ellipsis);
  }
  // A selectable label can take focus and show a caret, which is why GtkWindowControl::shown
  // chooses the focus itself.
  gtk_label_set_selectable(label, style.selectable);
  if (style.tone == TextTone::secondary)
    gtk_style_context_add_class(gtk_widget_get_style_context(widget()), "dim-label");
  applyFont(label, style.font);
}

void GtkLabelControl::setText(const std::string& text) {
  text_ = text;
  gtk_label_set_text(GTK_LABEL(widget()), shownText(text, style_).c_str());
}

std::string GtkLabelControl::text() const {
  return text_;
}

void GtkLabelControl::setFixedHeight(double points) {
  // The fixed width is kept, and fractions are dropped: 40.7 points asks for 40 pixels.
  applyFixedSize(fixedWidth_, static_cast<int>(points));
  fitLinesInto(static_cast<int>(points));
}

void GtkLabelControl::fitLinesInto(int height) {
  // A size request is only a minimum: lines that need more than the fixed height would grow the
  // label, and a window of fixed size with it. Where the font's own line height does not fit the
  // line limit into the height, the lines are set closer instead.
  if (!style_.wraps || style_.maximumLines <= 0 || height <= 0)
    return;
  GtkLabel* label = GTK_LABEL(widget());
  // Resetting to the font's own line height first makes the probe measure that height, not a
  // reduced one left by an earlier call.
  applyFont(label, style_.font);
  // "Xg" spans both ascender and descender, and the label's attributes give the probe the label's
  // size, family and weight.
  PangoLayout* probe = gtk_widget_create_pango_layout(widget(), "Xg");
  pango_layout_set_attributes(probe, gtk_label_get_attributes(label));
  int natural = 0;
  pango_layout_get_pixel_size(probe, nullptr, &natural);
  g_object_unref(probe);
  // For example, a 40‑pixel height with 3 lines allows 13 pixels a line. A natural height of 17
  // then sets the line height to 13, while 12 keeps the font's own.
  int fitting = height / style_.maximumLines;
  if (natural > fitting)
    applyFont(label, style_.font, fitting);
}

// --- Text field -------------------------------------------------------------------------------

GtkTextFieldControl::GtkTextFieldControl(const std::string& text, MainQueue& queue)
    : GtkControl(gtk_entry_new(), queue) {
  gtk_entry_set_text(GTK_ENTRY(widget()), text.c_str());
  // Passing the GtkNode* lets control<T> recover the field and lets ~GtkNode disconnect these
  // handlers.
  gpointer data = static_cast<GtkNode*>(this);
  g_signal_connect(widget(), "changed", G_CALLBACK(&GtkTextFieldControl::changed), data);
  g_signal_connect(widget(), "activate", G_CALLBACK(&GtkTextFieldControl::activated), data);
}

GtkTextFieldControl::~GtkTextFieldControl() = default;

void GtkTextFieldControl::setText(const std::string& text) {
  // GTK reports a programmatic change like an edit; ours are not the user's.
  settingText_ = true;
  gtk_entry_set_text(GTK_ENTRY(widget()), text.c_str());
  settingText_ = false;
}

std::string GtkTextFieldControl::text() const {
  return gtk_entry_get_text(GTK_ENTRY(widget()));
}

void GtkTextFieldControl::setEnabled(bool enabled) {
  gtk_widget_set_sensitive(widget(), enabled);
}

bool GtkTextFieldControl::isEnabled() const {
  return gtk_widget_get_sensitive(widget());
}

void GtkTextFieldControl::changed(GtkEditable*, gpointer self) {
  // The handler is copied before it is called, so the call is unaffected if it replaces onChange_
  // or releases the field.
  auto* field = control<GtkTextFieldControl>(self);
  if (field->settingText_)
    return;
  if (auto onChange = field->onChange_)
    onChange();
}

void GtkTextFieldControl::activated(GtkEntry*, gpointer self) {
  // Pressing Enter in the field emits "activate". The handler is copied before it runs, as in
  // changed.
  if (auto onSubmit = control<GtkTextFieldControl>(self)->onSubmit_)
    onSubmit();
}

// --- Button -----------------------------------------------------------------------------------

GtkButtonControl::GtkButtonControl(const std::string& title, MainQueue& queue)
    : GtkControl(gtk_button_new_with_label(title.c_str()), queue), title_(title) {
  // The GtkNode* data matches what control<T> expects and what ~GtkNode disconnects.
  g_signal_connect(widget(), "clicked", G_CALLBACK(&GtkButtonControl::clicked),
                   static_cast<GtkNode*>(this));
}

GtkButtonControl::~GtkButtonControl() = default;

void GtkButtonControl::setTitle(const std::string& title) {
  title_ = title;
  // Once setSymbol has given the button an image, a new title is only recorded; title() still
  // returns it.
  if (gtk_button_get_image(GTK_BUTTON(widget())) == nullptr)
    gtk_button_set_label(GTK_BUTTON(widget()), title.c_str());
}

std::string GtkButtonControl::title() const {
  return title_;
}

void GtkButtonControl::setEnabled(bool enabled) {
  gtk_widget_set_sensitive(widget(), enabled);
}

bool GtkButtonControl::isEnabled() const {
  return gtk_widget_get_sensitive(widget());
}

void GtkButtonControl::setSymbol(Symbol symbol, const std::string& description) {
  // Folder is the only symbol. The initial value covers a value outside the enumerators.
  const char* icon = "folder-symbolic";
  switch (symbol) {
  case Symbol::folder:
    icon = "folder-symbolic";
    break;
  }
  GtkButton* button = GTK_BUTTON(widget());
  // The button shows only the icon, so the description becomes its accessible name, which screen
  // readers announce.
  gtk_button_set_label(button, nullptr);
  gtk_button_set_image(button, gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON));
  gtk_button_set_always_show_image(button, TRUE);
  applyAccessibilityLabel(description);
}

bool GtkButtonControl::canActivate() const {
  // is_sensitive and is_visible also take the widget's ancestors into account. The toplevel check
  // excludes a button not yet placed in a shown window.
  GtkWidget* top = gtk_widget_get_toplevel(widget());
  return gtk_widget_is_sensitive(widget()) && gtk_widget_is_visible(widget()) &&
         GTK_IS_WINDOW(top) && gtk_widget_get_visible(top);
}

void GtkButtonControl::clicked(GtkButton*, gpointer self) {
  // The action may release this button and its window; nothing here follows it.
  if (auto action = control<GtkButtonControl>(self)->action_)
    action();
}

// --- Progress indicator -----------------------------------------------------------------------

GtkProgressControl::GtkProgressControl(ProgressStyle style, MainQueue& queue)
    : GtkControl(style == ProgressStyle::spinning ? gtk_spinner_new() : gtk_progress_bar_new(),
                 queue),
      style_(style) {
  // Stopped indicators are not drawn but keep their place.
  gtk_widget_set_opacity(widget(), 0);
}

// Without this, the timeout would keep firing with a pointer to a freed object.
GtkProgressControl::~GtkProgressControl() {
  if (pulseSource_ != 0)
    g_source_remove(pulseSource_);
}

void GtkProgressControl::startAnimation() {
  animating_ = true;
  // Opacity, not visibility, changes, so showing the indicator never shifts the layout.
  gtk_widget_set_opacity(widget(), 1);
  if (style_ == ProgressStyle::spinning)
    gtk_spinner_start(GTK_SPINNER(widget()));
  else
    showValue();
}

void GtkProgressControl::stopAnimation() {
  animating_ = false;
  // For a bar, showValue then removes the pulse timeout, since the bar no longer animates.
  gtk_widget_set_opacity(widget(), 0);
  if (style_ == ProgressStyle::spinning)
    gtk_spinner_stop(GTK_SPINNER(widget()));
  else
    showValue();
}

void GtkProgressControl::setIndeterminate(bool indeterminate) {
  indeterminate_ = indeterminate;
  showValue();
}

void GtkProgressControl::setValue(double value) {
  value_ = value;
  showValue();
}

void GtkProgressControl::showValue() {
  // A spinner has no value.
  if (style_ != ProgressStyle::bar)
    return;
  // The timeout exists exactly while the bar animates and is indeterminate. The two checks make
  // repeated calls leave it unchanged.
  bool pulsing = animating_ && indeterminate_;
  if (pulsing && pulseSource_ == 0) {
    pulseSource_ =
        g_timeout_add(pulseMilliseconds, &GtkProgressControl::pulse, static_cast<GtkNode*>(this));
  } else if (!pulsing && pulseSource_ != 0) {
    g_source_remove(pulseSource_);
    pulseSource_ = 0;
  }
  if (!indeterminate_) {
    // The value is a percentage, clamped: 42 gives 0.42, −5 gives 0 and 150 gives 1. An
    // indeterminate bar keeps the position its pulses set.
    double fraction = value_ < 0 ? 0 : value_ > 100 ? 1 : value_ / 100;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget()), fraction);
  }
}

gboolean GtkProgressControl::pulse(gpointer self) {
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(control<GtkProgressControl>(self)->widget()));
  // It keeps pulsing until showValue or the destructor removes the source.
  return G_SOURCE_CONTINUE;
}

// --- Spacer and stack -------------------------------------------------------------------------

GtkSpacerControl::GtkSpacerControl(MainQueue& queue)
    : GtkControl(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), queue) {}

// The spacing is truncated to whole pixels: 7.5 gives 7.
GtkStackControl::GtkStackControl(StackAxis axis, double spacing, StackAlignment alignment,
                                 MainQueue& queue)
    : GtkControl(gtk_box_new(axis == StackAxis::vertical ? GTK_ORIENTATION_VERTICAL
                                                         : GTK_ORIENTATION_HORIZONTAL,
                             static_cast<int>(spacing)),
                 queue),
      axis_(axis), alignment_(alignment) {}

void GtkStackControl::addArranged(std::shared_ptr<View> view, Arrangement arrangement) {
  auto* node = dynamic_cast<GtkNode*>(view.get());
  // A GTK widget can have only one parent, so a view already packed elsewhere, or one from another
  // toolkit, ends the program.
  if (node == nullptr || gtk_widget_get_parent(node->widget()) != nullptr)
    stopProgram("a stack takes only new GTK views");
  GtkWidget* child = node->widget();
  bool expand = false;
  // In a column only spacers take the extra height. Full-width items and spacers fill the width,
  // and every other item takes the stack's alignment.
  if (axis_ == StackAxis::vertical) {
    expand = node->isSpacer();
    bool spans = arrangement == Arrangement::fullWidth || node->isSpacer();
    gtk_widget_set_halign(child, spans ? GTK_ALIGN_FILL : crossAlign(alignment_));
  } else {
    // In a row, items that share the row's width take the extra space, and spacers fill the
    // height.
    expand = node->sharesRowWidth();
    gtk_widget_set_valign(child, node->isSpacer() ? GTK_ALIGN_FILL : crossAlign(alignment_));
  }
  // Fill is TRUE, so an expanding child receives all of its extra space rather than being centred
  // in it.
  gtk_box_pack_start(GTK_BOX(widget()), child, expand, TRUE, 0);
  // The stack keeps each view alive for as long as the stack itself lives.
  items_.push_back(std::move(view));
}

// Pre-order, with the stack before its items in packing order, so "first" in a search means first
// in layout order.
void GtkStackControl::collect(std::vector<GtkNode*>& into) {
  into.push_back(this);
  for (const auto& item : items_)
    if (auto* node = dynamic_cast<GtkNode*>(item.get()))
      node->collect(into);
}

// --- Folder sheet -----------------------------------------------------------------------------

GtkFolderSheetControl::GtkFolderSheetControl(GtkWindow* parent, const FolderSheetOptions& options,
                                             FolderSheetCompletion completion, MainQueue& queue)
    : dialog_(adoptWidget(gtk_file_chooser_dialog_new(options.title.c_str(), parent,
                                                      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                      nullptr, nullptr),
                          queue, true)),
      completion_(std::move(completion)) {
  GtkDialog* dialog = GTK_DIALOG(dialog_.get());
  // Plain labels: our texts are shown as given, never read as mnemonics.
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  gtk_widget_show(cancel);
  gtk_dialog_add_action_widget(dialog, cancel, GTK_RESPONSE_CANCEL);
  // Without a prompt, the accept button reads "Open".
  GtkWidget* accept = gtk_button_new_with_label(options.prompt.value_or("Open").c_str());
  gtk_widget_set_can_default(accept, TRUE);
  gtk_widget_show(accept);
  gtk_dialog_add_action_widget(dialog, accept, GTK_RESPONSE_ACCEPT);
  // Enter in the chooser then accepts the selected folder.
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_ACCEPT);

  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, FALSE);
  // Only local folders can be chosen.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (options.startingFolder)
    gtk_file_chooser_set_current_folder(chooser, options.startingFolder->c_str());

  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  // Closing the parent window also closes the dialog.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // The raw sheet pointer is the data here; end() disconnects it.
  g_signal_connect(dialog, "response", G_CALLBACK(&GtkFolderSheetControl::responded), this);
  presentGtkDialog(GTK_WINDOW(dialog));
}

// The dialog can outlive the sheet until its queued release runs. end() disconnects it so a late
// response cannot reach a freed sheet or call the completion.
GtkFolderSheetControl::~GtkFolderSheetControl() {
  end();
}

void GtkFolderSheetControl::end() {
  // This guard makes end() do its work only once, though both responded and the destructor call
  // it.
  if (!open_)
    return;
  open_ = false;
  completion_ = nullptr;
  g_signal_handlers_disconnect_by_data(dialog_.get(), this);
  orderOutGtkWindow(dialog_.get());
}

void GtkFolderSheetControl::responded(GtkDialog* dialog, gint response, gpointer data) {
  auto* self = static_cast<GtkFolderSheetControl*>(data);
  std::optional<std::string> uri;
  // Cancel, closing the dialog, or accepting without a URI all give an empty result.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
      uri = chosen;
      g_free(chosen);
    }
  }
  // The completion is taken before end() clears completion_, and is called only after the sheet
  // has finished its own work.
  auto completion = std::exchange(self->completion_, nullptr);
  self->end();
  // The completion may release this sheet; nothing here follows it.
  if (completion)
    completion(std::move(uri));
}

// --- Window -----------------------------------------------------------------------------------

GtkWindowControl::GtkWindowControl(const WindowSpec& description, MainQueue& queue)
    : spec_(description), queue_(queue),
      window_(adoptWidget(gtk_window_new(GTK_WINDOW_TOPLEVEL), queue, true)),
      contentView_(adoptWidget(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), queue)) {
  GtkWindow* gtkWindow = window();
  gtk_window_set_title(gtkWindow, description.title.c_str());
  // The window is fixed in size and asks to be placed at the screen's origin, measured from its
  // top-left corner.
  gtk_window_set_resizable(gtkWindow, FALSE);
  gtk_window_set_position(gtkWindow, GTK_WIN_POS_NONE);
  gtk_window_set_gravity(gtkWindow, GDK_GRAVITY_NORTH_WEST);
  gtk_window_move(gtkWindow, 0, 0);

  // The content box's size request sets the window's content size; a window that cannot be resized
  // stays at that size.
  gtk_widget_set_size_request(contentView_.get(), static_cast<int>(description.contentSize.width),
                              static_cast<int>(description.contentSize.height));
  gtk_container_add(GTK_CONTAINER(gtkWindow), contentView_.get());
  gtk_widget_show(contentView_.get());

  // Each handler gets the raw window pointer, and the destructor disconnects all of them.
  g_signal_connect(gtkWindow, "delete-event", G_CALLBACK(&GtkWindowControl::deleted), this);
  g_signal_connect(gtkWindow, "key-press-event", G_CALLBACK(&GtkWindowControl::keyPressed), this);
  g_signal_connect(gtkWindow, "window-state-event", G_CALLBACK(&GtkWindowControl::stateChanged),
                   this);
  g_signal_connect(gtkWindow, "realize", G_CALLBACK(&GtkWindowControl::realized), this);
  // Connected after GTK's own handler, which sets the initial focus that shown then replaces.
  g_signal_connect_after(gtkWindow, "show", G_CALLBACK(&GtkWindowControl::shown), this);
}

GtkWindowControl::~GtkWindowControl() {
  g_signal_handlers_disconnect_by_data(window_.get(), this);
}

void GtkWindowControl::realized(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkWindowControl*>(data);
  // WM functions and decorations can be set only on the native window, which exists only after
  // realisation.
  GdkWindow* native = gtk_widget_get_window(widget);
  // Titled and closable, never resizable; minimisable only where asked.
  int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  int decorations = GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU;
  if (self->spec_.miniaturizable) {
    functions |= GDK_FUNC_MINIMIZE;
    decorations |= GDK_DECOR_MINIMIZE;
  }
  gdk_window_set_functions(native, static_cast<GdkWMFunction>(functions));
  gdk_window_set_decorations(native, static_cast<GdkWMDecoration>(decorations));
}

void GtkWindowControl::shown(GtkWidget* widget, gpointer data) {
  // GTK has just focused the first focusable widget. A selectable label would then show a caret
  // and a button a focus ring, so the focus goes to the first text field that takes input, or
  // nowhere.
  auto* self = static_cast<GtkWindowControl*>(data);
  GtkWidget* target = nullptr;
  // Without a content stack, no field is found and the focus is cleared.
  if (auto* root = dynamic_cast<GtkNode*>(self->content_.get())) {
    std::vector<GtkNode*> nodes;
    root->collect(nodes);
    for (GtkNode* node : nodes) {
      if (dynamic_cast<GtkTextFieldControl*>(node) != nullptr &&
          gtk_widget_is_sensitive(node->widget()) && gtk_widget_is_visible(node->widget())) {
        target = node->widget();
        break;
      }
    }
  }
  if (target != nullptr)
    gtk_widget_grab_focus(target);
  else
    gtk_window_set_focus(GTK_WINDOW(widget), nullptr);
}

void GtkWindowControl::setContent(std::shared_ptr<Stack> stack, const Margins& margins) {
  auto* node = dynamic_cast<GtkNode*>(stack.get());
  if (node == nullptr || gtk_widget_get_parent(node->widget()) != nullptr)
    stopProgram("a window takes only a new GTK stack");
  // Removing the old stack drops only the box's reference. content_ still holds the view until the
  // assignment below releases it.
  if (content_) {
    if (auto* previous = dynamic_cast<GtkNode*>(content_.get()))
      gtk_container_remove(GTK_CONTAINER(contentView_.get()), previous->widget());
  }
  GtkWidget* child = node->widget();
  gtk_widget_set_margin_start(child, static_cast<int>(margins.leading));
  gtk_widget_set_margin_end(child, static_cast<int>(margins.trailing));
  gtk_widget_set_margin_top(child, static_cast<int>(margins.top));
  gtk_widget_set_margin_bottom(child, static_cast<int>(margins.bottom));
  gtk_widget_set_halign(child, GTK_ALIGN_FILL);
  // With bottomAtLeast, the stack keeps its natural height at the top, and the bottom margin
  // becomes a minimum with any extra space below it.
  gtk_widget_set_valign(child, margins.bottomAtLeast ? GTK_ALIGN_START : GTK_ALIGN_FILL);
  // The stack expands to take all of the content box, less its margins.
  gtk_box_pack_start(GTK_BOX(contentView_.get()), child, TRUE, TRUE, 0);
  content_ = std::move(stack);
}

void GtkWindowControl::setCloseRequestHandler(std::function<void()> handler) {
  closeRequestHandler_ = std::move(handler);
}

void GtkWindowControl::show() {
  returnHiddenGtkWindow(window());
  gtk_widget_show(window_.get());
}

void GtkWindowControl::makeKeyAndOrderFront() {
  returnHiddenGtkWindow(window());
  gtk_window_present(window());
}

void GtkWindowControl::orderOut() {
  orderOutGtkWindow(window_.get());
}

void GtkWindowControl::deminiaturize() {
  returnHiddenGtkWindow(window());
  gtk_window_deiconify(window());
}

bool GtkWindowControl::isVisible() const {
  // The window counts as visible only while GTK shows it, it is not minimised, and the hiding
  // helpers have not hidden it.
  return gtk_widget_get_visible(window_.get()) && !iconified_ && !isHiddenGtkWindow(window());
}

std::shared_ptr<FolderSheet> GtkWindowControl::beginFolderSheet(const FolderSheetOptions& options,
                                                                FolderSheetCompletion completion) {
  // Only one sheet at a time. A sheet that is still open blocks a new one, while one that has
  // ended or been released does not. sheet_ is weak, so the caller alone keeps the sheet alive.
  if (auto open = sheet_.lock(); open && open->isOpen())
    return nullptr;
  auto sheet =
      std::make_shared<GtkFolderSheetControl>(window(), options, std::move(completion), queue_);
  sheet_ = sheet;
  return sheet;
}

GtkButtonControl* GtkWindowControl::escapeButton() const {
  auto* root = dynamic_cast<GtkNode*>(content_.get());
  if (root == nullptr)
    return nullptr;
  std::vector<GtkNode*> nodes;
  root->collect(nodes);
  // The first button in layout order that has the Escape key equivalent and can be activated wins.
  for (GtkNode* node : nodes) {
    auto* button = dynamic_cast<GtkButtonControl*>(node);
    if (button != nullptr && button->hasEscapeKeyEquivalent() && button->canActivate())
      return button;
  }
  return nullptr;
}

gboolean GtkWindowControl::deleted(GtkWidget*, GdkEvent*, gpointer data) {
  // The close box only asks; the window stays, whatever the handler does.
  if (auto handler = static_cast<GtkWindowControl*>(data)->closeRequestHandler_)
    handler();
  // Returning TRUE stops GTK's default handler from destroying the window.
  return TRUE;
}

gboolean GtkWindowControl::keyPressed(GtkWidget*, GdkEventKey* event, gpointer data) {
  // Only a bare Escape counts. With Shift or Control held, or any other key, FALSE lets the key
  // reach the focused widget and GTK.
  if (event->keyval != GDK_KEY_Escape ||
      (event->state & gtk_accelerator_get_default_mod_mask()) != 0)
    return FALSE;
  GtkButtonControl* button = static_cast<GtkWindowControl*>(data)->escapeButton();
  if (button == nullptr)
    return FALSE;
  // The click may release this window; nothing here follows it.
  gtk_button_clicked(GTK_BUTTON(button->widget()));
  return TRUE;
}

gboolean GtkWindowControl::stateChanged(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<GtkWindowControl*>(data)->iconified_ =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

} // namespace tb
