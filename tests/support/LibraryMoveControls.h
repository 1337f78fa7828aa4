#pragma once

// The move window's controls on the headless toolkit, found by their place in the layout.

#include "support/HeadlessToolkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tb {

// The window's controls, found by their place in the layout.
struct LibraryMoveControls {
  explicit LibraryMoveControls(const HeadlessWindow& window) {
    auto buttons = window.buttons();
    auto labels = window.labels();
    EXPECT_EQ(buttons.size(), 6u);
    EXPECT_EQ(labels.size(), 6u);
    EXPECT_EQ(window.textFields().size(), 1u);
    EXPECT_EQ(window.progressIndicators().size(), 1u);
    choose = buttons.at(0);
    close = buttons.at(1);
    cancel = buttons.at(2);
    discard = buttons.at(3);
    review = buttons.at(4);
    confirm = buttons.at(5);
    parentLabel = labels.at(0);
    location = labels.at(1);
    nameLabel = labels.at(2);
    summary = labels.at(3);
    keepOriginal = labels.at(4);
    status = labels.at(5);
    name = window.textFields().at(0);
    progress = window.progressIndicators().at(0);
  }
  // The buttons a click would reach now, by their titles ("folder" for the symbol button).
  std::vector<std::string> clickable() const {
    std::vector<std::string> titles;
    for (HeadlessButton* button : {choose, close, cancel, discard, review, confirm})
      if (button->isClickable())
        titles.push_back(button->symbol() ? "folder" : button->title());
    return titles;
  }
  HeadlessButton* choose;
  HeadlessButton* close;
  HeadlessButton* cancel;
  HeadlessButton* discard;
  HeadlessButton* review;
  HeadlessButton* confirm;
  HeadlessLabel* parentLabel;
  HeadlessLabel* location;
  HeadlessLabel* nameLabel;
  HeadlessLabel* summary;
  HeadlessLabel* keepOriginal;
  HeadlessLabel* status;
  HeadlessTextField* name;
  HeadlessProgressIndicator* progress;
};

} // namespace tb
