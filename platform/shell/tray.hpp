#pragma once

// The tray icon through AppIndicator, loaded at run time
// (libayatana-appindicator3.so.1, else libappindicator3.so.1), with a GtkMenu.

#include <gtk/gtk.h>

#include <expected>
#include <memory>

#include "platform/shell/app.hpp"

namespace vael::shell {

class Tray {
 public:
  // Main thread. Fails with library_missing when neither library loads.
  [[nodiscard]] static std::expected<std::unique_ptr<Tray>, TrayError> create(App& app, TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray() = default;
  App* app_ = nullptr;
  TrayOptions options_;
  void* library_ = nullptr;   // dlopen handle, kept for the process
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string icon_path_;     // the icon written out for the indicator
};

// The library names tried, in order; VAEL_TEST_INDICATOR_LIBRARY replaces them (tests).
std::vector<std::string> indicator_library_names();

}  // namespace vael::shell
