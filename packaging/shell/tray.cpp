/*
 * Builds the tray menu and its AppIndicator, and passes each menu choice to the handler as the
 * entry's id. Create writes the image to a new folder first, because the indicator is given that
 * file's path. It then builds the three entries with their accelerators, opens the session bus and
 * makes the indicator with the menu attached. Each entry carries its id as object data, which the
 * one static activate handler reads back. The destructor drops the indicator before deleting the
 * image and its folder.
 */
#include "packaging/shell/tray.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <string>

#include "packaging/shell/status.h"

namespace orvel::shell {
namespace {

using base::Error;
using base::Status;

constexpr const char* kItemId = "orvel-menu-id";  // the entry's id, as object data

}  // namespace

base::Result<std::unique_ptr<Tray>> Tray::Create(std::string_view indicator_id, std::string_view image,
                                                 MenuHandler on_menu) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->on_menu_ = std::move(on_menu);
  if (Status st = tray->WriteImage(image); !st.ok()) return st.error();

  tray->accels_.reset(gtk_accel_group_new());
  tray->menu_.reset(Sink(gtk_menu_new()));
  gtk_menu_set_accel_group(GTK_MENU(tray->menu_.get()), tray->accels_.get());
  // The status entry starts with the "checking" text and is greyed out, so choosing it cannot
  // reach the handler.
  tray->status_item_ = tray->AddItem(kMenuStatus, kStatusChecking, 0);
  gtk_widget_set_sensitive(tray->status_item_, FALSE);
  tray->AddSeparator();
  GtkWidget* open_console = tray->AddItem(kMenuOpenConsole, "Open Console", GDK_KEY_o);
  tray->AddSeparator();
  tray->AddItem(kMenuQuit, "Quit Orvel", GDK_KEY_q);

  // The indicator finds the panel's watcher and connects to the session bus
  // at the same time, and registers the icon only when the connection is
  // there first: with the connection already open it always is.
  tray->bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  std::string id(indicator_id);
  tray->indicator_.reset(
      app_indicator_new(id.c_str(), tray->image_path_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!tray->indicator_) return Error::New("tray: create the notification-area icon");
  AppIndicator* indicator = tray->indicator_.get();
  app_indicator_set_menu(indicator, GTK_MENU(tray->menu_.get()));
  // Secondary activation activates the Open Console entry itself, so a middle click goes through
  // OnActivate with that entry's id.
  app_indicator_set_secondary_activate_target(indicator, open_console);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  indicator_.reset();
  // The file is removed before the folder, since g_rmdir removes only an empty folder.
  if (!image_path_.empty()) g_remove(image_path_.c_str());
  if (!image_dir_.empty()) g_rmdir(image_dir_.c_str());
}

Status Tray::WriteImage(std::string_view image) {
  std::string pattern = std::string(g_get_user_runtime_dir()) + "/orvel-XXXXXX";
  // g_mkdtemp_full replaces the XXXXXX in place, so pattern then holds the new folder's path; mode
  // 0700 limits it to the user.
  if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
    return Error::New("tray: make a folder for the tray image: " + pattern + ": " + g_strerror(errno));
  }
  image_dir_ = pattern;
  image_path_ = image_dir_ + "/orvel-tray.png";
  GError* raw = nullptr;
  if (!g_file_set_contents(image_path_.c_str(), image.data(), static_cast<gssize>(image.size()), &raw)) {
    // GErrorPtr takes ownership of the error so it is freed on return.
    GErrorPtr error(raw);
    return Error::New("tray: write the tray image: " + std::string(error->message));
  }
  return {};
}

GtkWidget* Tray::AddItem(std::string_view id, std::string_view label, guint key) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
  // g_strndup makes a terminated copy of the view, and g_free releases it when the item is
  // destroyed.
  g_object_set_data_full(G_OBJECT(item), kItemId, g_strndup(id.data(), id.size()), g_free);
  // The static handler receives this Tray as its user data.
  g_signal_connect(item, "activate", G_CALLBACK(&Tray::OnActivate), this);
  if (key != 0) gtk_widget_add_accelerator(item, "activate", accels_.get(), key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), item);
  gtk_widget_show(item);
  return item;
}

void Tray::AddSeparator() {
  GtkWidget* item = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), item);
  gtk_widget_show(item);
}

void Tray::OnActivate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
  if (id != nullptr && tray->on_menu_) tray->on_menu_(id);
}

void Tray::SetStatusText(std::string_view text) {
  // Copied into a std::string because GTK needs a terminated string.
  gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), std::string(text).c_str());
}

std::string Tray::status_text() const { return gtk_menu_item_get_label(GTK_MENU_ITEM(status_item_)); }

}  // namespace orvel::shell
