#pragma once

// Services a test owns on the private session bus: a status-notifier watcher
// (the tray host side), a desktop portal exposing the colour-scheme
// setting and a session manager that can end the session. Each runs its own GLib main context on a thread of its own.

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vael::shell::testing {

class BusService {
 public:
  ~BusService();

 protected:
  // Connects to `address` and, on the service thread, calls setup(); false when the name was not obtained.
  bool start(const std::string& address, const std::string& name);
  virtual void setup(GDBusConnection* bus) = 0;
  GDBusConnection* bus_ = nullptr;

 private:
  std::unique_ptr<std::pair<std::mutex, std::optional<bool>>> owned_;  // the name request's outcome
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

class StatusNotifierWatcher : public BusService {
 public:
  static std::unique_ptr<StatusNotifierWatcher> start(const std::string& address);
  struct Item {
    std::string sender;   // unique bus name of the registering process
    std::string service;  // what it registered: an object path or a bus name
  };
  std::vector<Item> items();
  // The labels of the top-level entries of a registered item's menu.
  // With `ids`, also the entries' dbusmenu ids, in the same order.
  std::optional<std::vector<std::string>> menu_labels(const Item& item, std::string* error,
                                                      std::vector<int>* ids = nullptr);
  // A text property of the item (such as "Title" or "Menu").
  std::optional<std::string> string_property(const Item& item, const std::string& name, std::string* error);
  // Sends a "clicked" event for entry `id` of the item's menu, as a tray host does.
  bool click_menu_entry(const Item& item, int id, std::string* error);

 private:
  void setup(GDBusConnection* bus) override;
  std::optional<std::string> menu_path(const Item& item, std::string* error);
  std::mutex lock_;
  std::vector<Item> items_;
};

class ColourSchemePortal : public BusService {
 public:
  static std::unique_ptr<ColourSchemePortal> start(const std::string& address, std::uint32_t initial);
  // Changes the value and emits SettingChanged.
  void set(std::uint32_t value);

 private:
  void setup(GDBusConnection* bus) override;
  std::mutex lock_;
  std::uint32_t value_ = 0;
};

// org.gnome.SessionManager as far as a client sees it: RegisterClient hands
// out one client object; end_session() sends QueryEndSession and EndSession
// to the client that registered last, whose EndSessionResponse calls are
// recorded (other clients on the bus, a keyring say, register too).
class SessionManager : public BusService {
 public:
  static std::unique_ptr<SessionManager> start(const std::string& address);
  static constexpr const char* kClientPath = "/org/gnome/SessionManager/Client1";
  // How many RegisterClient calls came.
  int registrations();
  void end_session();
  // The is_ok argument of each EndSessionResponse, in order.
  std::vector<bool> responses();

 private:
  void setup(GDBusConnection* bus) override;
  std::mutex lock_;
  int registrations_ = 0;
  std::string last_client_;  // unique bus name
  std::vector<bool> responses_;
};

}  // namespace vael::shell::testing
