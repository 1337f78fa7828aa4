// The build-fault alert and the main menu, each menu as it opens from the menu bar.
#include "platform/linux/GtkApplicationControl.h"
#include "platform/linux/GtkToolkit.h"
#include "shell/start/ReleaseApplicationMain.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "shots/Shots.h"

namespace tb {
namespace {

// Answers the menu's questions as the program does while the application page is presented.
class MoveAllowed final : public ApplicationDelegate {
public:
  void applicationDidFinishLaunching() override {}
  void applicationShouldHandleReopen() override {}
  TerminateReply applicationShouldTerminate() override { return TerminateReply::now; }
  void performMenuAction(const std::string&) override {}
  bool validateMenuAction(const std::string&) override { return true; }
};

GtkWidget* menuBarIn(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget))
    return widget;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* each = children; each != nullptr && found == nullptr; each = each->next)
      found = menuBarIn(GTK_WIDGET(each->data));
    g_list_free(children);
  }
  return found;
}

// A registered application with the program's menu and a window that shows its menu bar; made
// once and kept while the tool runs, since a second application could not register beside it.
struct MenuWindow {
  std::shared_ptr<MoveAllowed> delegate = std::make_shared<MoveAllowed>();
  std::unique_ptr<Application> application = makeGtkApplication({});
  GtkWidget* bar = nullptr;

  static MenuWindow& shared() {
    static MenuWindow* const shown = new MenuWindow();
    return *shown;
  }

private:
  MenuWindow() {
    application->setDelegate(delegate);
    // Named as the program is installed.
    application->setMainMenu(
        ReleaseApplicationMain::mainMenu(ReleaseBuildConfiguration::setupCopy(), "tallowbrook"));
    GtkApplication* gtk = gtkApplicationOf(*application);
    g_application_register(G_APPLICATION(gtk), nullptr, nullptr);
    GtkWidget* window = gtk_application_window_new(gtk);
    gtk_window_set_title(GTK_WINDOW(window), "Harrowmint");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 240);
    gtk_widget_show_all(window);
    runFor(std::chrono::milliseconds(200));
    bar = menuBarIn(window);
  }
};

// Opens the menu bar's menu at `index` from its title; the picture is of the open menu.
Shot menuShot(const char* name, std::size_t index) {
  return {name, [name, index](Toolkit&) {
            GtkWidget* bar = MenuWindow::shared().bar;
            if (bar == nullptr)
              return Shown{};
            GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
            GtkWidget* top = GTK_WIDGET(g_list_nth_data(items, static_cast<guint>(index)));
            g_list_free(items);
            GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top));
            gtk_menu_popup_at_widget(GTK_MENU(menu), top, GDK_GRAVITY_SOUTH_WEST,
                                     GDK_GRAVITY_NORTH_WEST, nullptr);
            GtkWindow* popup = GTK_WINDOW(gtk_widget_get_toplevel(menu));
            gtk_window_set_title(popup, name);
            auto open = std::shared_ptr<GtkWidget>(
                menu, [](GtkWidget* shown) { gtk_menu_popdown(GTK_MENU(shown)); });
            return Shown{open, nullptr, popup};
          }};
}

std::vector<Shot> applicationShots() {
  return {
      {"build-fault-alert",
       [](Toolkit&) {
         const CopyValues& texts = ReleaseBuildConfiguration::setupCopy();
         GtkWidget* dialog = makeGtkAlertDialog(
             {texts.at("title"), texts.at("application_unavailable"), texts.at("close")});
         gtk_widget_show(dialog);
         auto owner = std::shared_ptr<GtkWidget>(dialog, gtk_widget_destroy);
         return Shown{owner, nullptr, GTK_WINDOW(dialog)};
       }},
      menuShot("menu-application", 0),
      menuShot("menu-edit", 1),
  };
}

const ShotRegistration registration{{"application", applicationShots}};

} // namespace
} // namespace tb
