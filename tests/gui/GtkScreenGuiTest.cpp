// The screen helpers every GUI test drives: a click waits until its target can take it (shown,
// sensitive, its window or its menu up on the server) however late that comes, and a click or a
// wait that cannot happen fails the test with what it waited for instead of acting blindly.
#include "gui/GtkScreen.h"

#include <chrono>
#include <functional>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace tb {
namespace {

class GtkScreenGui : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(GtkScreen::open()) << GtkScreen::openFailure(); }
  void TearDown() override {
    if (window != nullptr)
      gtk_widget_destroy(window);
    GtkScreen::settle(std::chrono::milliseconds(50));
  }

  // A window with a menu bar whose one menu holds `item`, and `button` below it.
  void showWindow(GtkWidget* button, GtkWidget* item) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 160);
    GtkWidget* bar = gtk_menu_bar_new();
    top = gtk_menu_item_new_with_label("Library");
    menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    ASSERT_TRUE(GtkScreen::waitFor(
        "the window to show", [this] { return GtkScreen::geometry(GTK_WINDOW(window)).viewable; }));
  }

  GtkWidget* window = nullptr;
  GtkWidget* top = nullptr;
  GtkWidget* menu = nullptr;
};

void count(GtkWidget*, gpointer counter) {
  ++*static_cast<int*>(counter);
}

// Runs `step` on the main loop a moment after the click has been asked for, as a slow machine
// would; the click must wait however long that is.
void later(std::function<void()> step) {
  g_timeout_add(
      300,
      [](gpointer data) -> gboolean {
        auto* held = static_cast<std::function<void()>*>(data);
        (*held)();
        delete held;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(step)));
}

TEST_F(GtkScreenGui, AClickWaitsUntilItsTargetCanTakeIt) {
  struct Case {
    const char* name;
    // Makes the target unready now and ready on a later turn of the main loop; the target.
    std::function<GtkWidget*(GtkWidget* button, GtkWidget* item, GtkWidget* top, GtkWidget* menu)>
        arrange;
  };
  const Case cases[] = {
      {"a button shown later",
       [](GtkWidget* button, GtkWidget*, GtkWidget*, GtkWidget*) {
         gtk_widget_hide(button);
         later([button] { gtk_widget_show(button); });
         return button;
       }},
      {"a button made sensitive later",
       [](GtkWidget* button, GtkWidget*, GtkWidget*, GtkWidget*) {
         gtk_widget_set_sensitive(button, FALSE);
         later([button] { gtk_widget_set_sensitive(button, TRUE); });
         return button;
       }},
      {"a menu item whose menu opens later",
       [](GtkWidget*, GtkWidget* item, GtkWidget* top, GtkWidget* menu) {
         later([top, menu] {
           gtk_menu_popup_at_widget(GTK_MENU(menu), top, GDK_GRAVITY_SOUTH_WEST,
                                    GDK_GRAVITY_NORTH_WEST, nullptr);
         });
         return item;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GtkWidget* button = gtk_button_new_with_label("Choose folder...");
    GtkWidget* item = gtk_menu_item_new_with_label("Move Library...");
    showWindow(button, item);
    int clicks = 0;
    g_signal_connect(button, "clicked", G_CALLBACK(count), &clicks);
    g_signal_connect(item, "activate", G_CALLBACK(count), &clicks);
    GtkWidget* target = c.arrange(button, item, top, menu);
    EXPECT_TRUE(GtkScreen::click(target));
    EXPECT_TRUE(GtkScreen::waitFor("the click to arrive", [&clicks] { return clicks > 0; }));
    EXPECT_EQ(clicks, 1);
    gtk_widget_destroy(std::exchange(window, nullptr));
  }
}

TEST_F(GtkScreenGui, AClickThatCannotHappenFailsWithWhatItWaitedFor) {
  EXPECT_NONFATAL_FAILURE(GtkScreen::click(nullptr), "nothing to click");
  GtkWidget* button = gtk_button_new_with_label("Create library");
  GtkWidget* item = gtk_menu_item_new_with_label("Move Library...");
  showWindow(button, item);
  gtk_widget_set_sensitive(button, FALSE);
  bool clicked = true;
  EXPECT_NONFATAL_FAILURE(clicked = GtkScreen::click(button, std::chrono::seconds(1)),
                          "GtkButton \"Create library\" to be mapped, sensitive and on screen");
  EXPECT_FALSE(clicked);
}

} // namespace
} // namespace tb
