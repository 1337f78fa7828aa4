/*
 * Builds each GTK wrapper with the one main queue given at creation, runs blocking alerts, and
 * maps toolkit objects back to their native GTK widgets. Each make method hands back a shared
 * pointer to a new wrapper of the matching kind.
 */
#include "platform/linux/GtkToolkit.h"

#include "platform/linux/GtkControls.h"

namespace tb {
namespace {

class GtkToolkit final : public Toolkit {
public:
  explicit GtkToolkit(MainQueue& queue) : queue_(queue) {
    // A selectable label would otherwise select all its text whenever it takes the focus.
    g_object_set(gtk_settings_get_default(), "gtk-label-select-on-focus", FALSE, nullptr);
  }

  // Every control shares queue_, so all widget releases go through the same main queue.
  std::shared_ptr<Window> makeWindow(const WindowSpec& description) override {
    return std::make_shared<GtkWindowControl>(description, queue_);
  }
  std::shared_ptr<Label> makeLabel(const std::string& text, const LabelStyle& style) override {
    return std::make_shared<GtkLabelControl>(text, style, queue_);
  }
  std::shared_ptr<TextField> makeTextField(const std::string& text) override {
    return std::make_shared<GtkTextFieldControl>(text, queue_);
  }
  std::shared_ptr<Button> makeButton(const std::string& title) override {
    return std::make_shared<GtkButtonControl>(title, queue_);
  }
  std::shared_ptr<ProgressIndicator> makeProgressIndicator(ProgressStyle style) override {
    return std::make_shared<GtkProgressControl>(style, queue_);
  }
  std::shared_ptr<Stack> makeStack(StackAxis axis, double spacing,
                                   StackAlignment alignment) override {
    return std::make_shared<GtkStackControl>(axis, spacing, alignment, queue_);
  }
  std::shared_ptr<View> makeSpacer() override { return std::make_shared<GtkSpacerControl>(queue_); }

  // gtk_dialog_run blocks in a nested main loop until the dialog answers. This dialog never passes
  // through adoptWidget, so it is destroyed directly rather than through the queue.
  void runModalAlert(const AlertText& text) override {
    GtkWidget* dialog = makeGtkAlertDialog(text);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // gtk_dialog_run has returned: no signal of this dialog is running any more.
    gtk_widget_destroy(dialog);
  }

private:
  MainQueue& queue_;
};

} // namespace

GtkWidget* makeGtkAlertDialog(const AlertText& text) {
  // Texts go in as plain text, never as markup or a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", text.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
  GtkWidget* button = gtk_button_new_with_label(text.button.c_str());
  // The button must be allowed to be the default, or the default response set below cannot make it
  // the one Enter activates.
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_show(button);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return dialog;
}

std::unique_ptr<Toolkit> makeGtkToolkit(MainQueue& mainQueue) {
  return std::make_unique<GtkToolkit>(mainQueue);
}

GtkWidget* gtkWidgetOf(const View& view) {
  // dynamic_cast yields null for a view not built on GtkNode, and that null is what this returns.
  auto* node = dynamic_cast<const GtkNode*>(&view);
  return node != nullptr ? node->widget() : nullptr;
}

GtkWindow* gtkWindowOf(const Window& window) {
  auto* control = dynamic_cast<const GtkWindowControl*>(&window);
  return control != nullptr ? control->window() : nullptr;
}

} // namespace tb
