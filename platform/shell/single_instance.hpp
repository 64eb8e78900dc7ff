#pragma once

// Single instance over the session bus. The first launch owns the name
// "<identifier>.SingleInstance" and exports one method:
//
//   interface <identifier>.SingleInstance, object /<identifier with '.' -> '/'>/SingleInstance
//   ExecuteCallback(as argv, s cwd)
//
// A later launch finds the name taken, calls the method with its own
// arguments and working directory, and exits 0.

#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/shell/app.hpp"

namespace vael::shell {

class SingleInstance {
 public:
  // Main thread. Returns the owner's handle, or exits the process with code 0
  // after handing this launch over. Without a session bus: a warning and no
  // single-instance guard (null).
  static std::unique_ptr<SingleInstance> claim(App& app, const std::string& identifier, SecondInstanceCallback callback);
  ~SingleInstance();

  static std::string bus_name(const std::string& identifier);
  static std::string object_path(const std::string& identifier);

 private:
  SingleInstance() = default;
  App* app_ = nullptr;
  SecondInstanceCallback callback_;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
};

}  // namespace vael::shell
