// A stand-in for the desktop's tray host, for tests on a private session
// bus: it owns the StatusNotifierWatcher name that an AppIndicator registers
// with, and reads and clicks the registered icon's menu over D-Bus
// (com.canonical.dbusmenu) the way a desktop's panel does.
//
//   TrayHost::AwaitIndicator(pid, 10s);         // after the program started
//   auto host = TrayHost::Start();
//   auto item = (*host)->AwaitItem(10s);        // the program's icon
//   auto menu = (*host)->Menu(*item);           // its entries, top to bottom
//   (*host)->Click(*item, menu->at(2).id);      // choose one
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/result.h"

namespace orvel::shell::testing {

struct TrayItem {
  std::string bus_name;
  std::string path;
};

struct MenuEntry {
  int id = 0;
  std::string type;  // "separator", or empty for an ordinary entry
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string shortcut;  // as "Control+o"; empty when none
};

class TrayHost {
 public:
  static base::Result<std::unique_ptr<TrayHost>> Start();
  // Waits up to `timeout` until the program `pid` has put its indicator's
  // object on the bus, which it does once its own connection to the bus is
  // open. An AppIndicator looks for the watcher and opens that connection at
  // the same time, and when the watcher's answer comes first it builds
  // nothing on a connection it does not have yet and never registers; a
  // host started after this answers it as a panel that starts later does.
  // Only connections on the bus for a while are asked (one that has just
  // come fails an incoming call while it is still being set up).
  static base::Status AwaitIndicator(pid_t pid, std::chrono::milliseconds timeout);
  ~TrayHost();

  // The first icon that registered, waiting up to `timeout` for one.
  base::Result<TrayItem> AwaitItem(std::chrono::milliseconds timeout);
  // The icon's menu entries, top to bottom.
  base::Result<std::vector<MenuEntry>> Menu(const TrayItem& item);
  // The icon's image: its icon name (a file, for this shell) and the
  // theme path to look it up in.
  base::Result<std::string> IconName(const TrayItem& item);
  // Chooses a menu entry, as a click on it does.
  base::Status Click(const TrayItem& item, int entry_id);
  // The icon's secondary activation (a middle click on it).
  base::Status SecondaryActivate(const TrayItem& item);

 private:
  TrayHost() = default;
  void Run();
  static void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer self);
  base::Result<GVariant*> Call(const TrayItem& item, const std::string& path, const char* interface, const char* method,
                               GVariant* params, const GVariantType* reply);
  // A text or object-path property of the icon.
  base::Result<std::string> ItemProperty(const TrayItem& item, const char* name, const GVariantType* type);

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::string start_error_;
  std::vector<TrayItem> items_;
};

}  // namespace orvel::shell::testing
