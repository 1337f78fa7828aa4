#pragma once

// For tests that watch or change what a few window calls do: a window that passes every call on
// to another one (derive and override what the test needs), and the headless toolkit with each
// window it makes passed through wrapWindow().

#include "platform/Ui.h"
#include "support/HeadlessToolkit.h"

#include <memory>
#include <utility>

namespace tb {

class ForwardingWindow : public Window {
public:
  explicit ForwardingWindow(std::shared_ptr<Window> inner) : inner_(std::move(inner)) {}
  Size contentSize() const override { return inner_->contentSize(); }
  void setContent(std::shared_ptr<Stack> stack, const Margins& margins) override {
    inner_->setContent(std::move(stack), margins);
  }
  void setCloseRequestHandler(std::function<void()> handler) override {
    inner_->setCloseRequestHandler(std::move(handler));
  }
  void show() override { inner_->show(); }
  void makeKeyAndOrderFront() override { inner_->makeKeyAndOrderFront(); }
  void orderOut() override { inner_->orderOut(); }
  void deminiaturize() override { inner_->deminiaturize(); }
  bool isVisible() const override { return inner_->isVisible(); }
  bool isMiniaturized() const override { return inner_->isMiniaturized(); }
  std::shared_ptr<FolderSheet> beginFolderSheet(const FolderSheetOptions& options,
                                                FolderSheetCompletion completion) override {
    return inner_->beginFolderSheet(options, std::move(completion));
  }

private:
  std::shared_ptr<Window> inner_;
};

class HeadlessWrappingToolkit : public Toolkit {
public:
  std::shared_ptr<Window> makeWindow(const WindowSpec& description) override {
    return wrapWindow(headless.makeWindow(description));
  }
  std::shared_ptr<Label> makeLabel(const std::string& text, const LabelStyle& style) override {
    return headless.makeLabel(text, style);
  }
  std::shared_ptr<TextField> makeTextField(const std::string& text) override {
    return headless.makeTextField(text);
  }
  std::shared_ptr<Button> makeButton(const std::string& title) override {
    return headless.makeButton(title);
  }
  std::shared_ptr<ProgressIndicator> makeProgressIndicator(ProgressStyle style) override {
    return headless.makeProgressIndicator(style);
  }
  std::shared_ptr<Stack> makeStack(StackAxis axis, double spacing,
                                   StackAlignment alignment) override {
    return headless.makeStack(axis, spacing, alignment);
  }
  std::shared_ptr<View> makeSpacer() override { return headless.makeSpacer(); }
  void runModalAlert(const AlertText& text) override { headless.runModalAlert(text); }

  // What the windows are made on; the test acts as the user through it.
  HeadlessToolkit headless;

protected:
  virtual std::shared_ptr<Window> wrapWindow(std::shared_ptr<Window> window) = 0;
};

} // namespace tb
