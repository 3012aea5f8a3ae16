// The notification-area icon and its menu.
//
//   ○ Daemon: checking…     (id "status", greyed out; its text follows the daemon)
//   ─────────────
//   Open Console   Ctrl+O   (id "open_console")
//   ─────────────
//   Quit Orvel     Ctrl+Q   (id "quit")
//
// The icon is an Ayatana AppIndicator: the desktop's tray host draws it and
// the menu, which it reads over the session bus. Such an icon reports no
// clicks of its own: the host opens the menu (on most desktops with either
// button), and a middle click chooses "Open Console". The indicator takes
// its image only from a file, so the tray image is written to a private
// folder under the user's runtime folder, removed again with the tray.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "packaging/shell/gobject.h"

namespace orvel::shell {

inline constexpr std::string_view kMenuStatus = "status";
inline constexpr std::string_view kMenuOpenConsole = "open_console";
inline constexpr std::string_view kMenuQuit = "quit";

// The status line as the health poller's results reach it.
class StatusDisplay {
 public:
  virtual ~StatusDisplay() = default;
  virtual void SetStatusText(std::string_view text) = 0;
};

class Tray final : public StatusDisplay {
 public:
  // Called on the main thread with the id of the chosen entry.
  using MenuHandler = std::function<void(std::string_view id)>;

  // Builds the menu and the icon; `image` is the tray image's PNG file.
  // `indicator_id` names the icon on the session bus.
  static base::Result<std::unique_ptr<Tray>> Create(std::string_view indicator_id, std::string_view image,
                                                    MenuHandler on_menu);
  ~Tray() override;

  void SetStatusText(std::string_view text) override;
  std::string status_text() const;

 private:
  Tray() = default;
  base::Status WriteImage(std::string_view image);
  // An entry whose choice calls `on_menu_` with `id`; `key` with Control is
  // its accelerator, none when 0.
  GtkWidget* AddItem(std::string_view id, std::string_view label, guint key);
  void AddSeparator();
  static void OnActivate(GtkMenuItem* item, gpointer self);

  MenuHandler on_menu_;
  std::string image_dir_;            // removed with the tray
  std::string image_path_;           // the tray image's file in it
  GObjectPtr<GDBusConnection> bus_;  // none without a session bus
  GObjectPtr<GtkAccelGroup> accels_;
  GObjectPtr<GtkWidget> menu_;
  GtkWidget* status_item_ = nullptr;  // owned by `menu_`
  GObjectPtr<AppIndicator> indicator_;
};

}  // namespace orvel::shell
