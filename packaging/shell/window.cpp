/*
 * Builds the main window and tracks the shell's own load of the console. Create gives a web
 * context its own data and cache directories and puts a web view using that context into a centred
 * top-level window. It connects the close and load signals with the MainWindow as their data and
 * starts the load. OnLoadChanged and OnLoadFailed move load_ from kLoading to kDone or kFailed,
 * and RetryFailedLoad loads the URL again only from kFailed. The destructor disconnects those
 * handlers by the same pointer, so no signal reaches a destroyed MainWindow.
 */
#include "packaging/shell/window.h"

namespace orvel::shell {

std::unique_ptr<MainWindow> MainWindow::Create(const WindowOptions& options) {
  // The constructor is private, so plain new is used here instead of make_unique.
  std::unique_ptr<MainWindow> w(new MainWindow(options.url));
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", options.data_dir.c_str(), "base-cache-directory", options.cache_dir.c_str(), nullptr));
  w->context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  w->window_.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = w->gtk_window();
  gtk_window_set_title(window, "Orvel");
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry min{};
  min.min_width = kMinWidth;
  min.min_height = kMinHeight;
  // With only GDK_HINT_MIN_SIZE set, GTK reads just min_width and min_height, so the other zeroed
  // fields of min have no effect.
  gtk_window_set_geometry_hints(window, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (options.icon != nullptr) gtk_window_set_icon(window, options.icon);

  w->web_view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(w->context_.get()));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->web_view_));
  gtk_widget_show(GTK_WIDGET(w->web_view_));

  // Each handler gets this MainWindow as its user data; the destructor removes them by that same
  // pointer.
  g_signal_connect(window, "delete-event", G_CALLBACK(&MainWindow::OnDelete), w.get());
  g_signal_connect(w->web_view_, "load-changed", G_CALLBACK(&MainWindow::OnLoadChanged), w.get());
  g_signal_connect(w->web_view_, "load-failed", G_CALLBACK(&MainWindow::OnLoadFailed), w.get());
  webkit_web_view_load_uri(w->web_view_, w->url_.c_str());
  return w;
}

MainWindow::~MainWindow() {
  if (window_) g_signal_handlers_disconnect_by_data(window_.get(), this);
  if (web_view_ != nullptr) g_signal_handlers_disconnect_by_data(web_view_, this);
}

void MainWindow::Show() { gtk_widget_show(window_.get()); }

void MainWindow::Hide() { gtk_widget_hide(window_.get()); }

void MainWindow::Unminimize() { gtk_window_deiconify(gtk_window()); }

void MainWindow::Focus() { gtk_window_present(gtk_window()); }

void MainWindow::RetryFailedLoad() {
  // In kLoading or kDone a call does nothing, so repeated healthy checks never reload a page that
  // is loading or already shown.
  if (load_ != Load::kFailed) return;
  load_ = Load::kLoading;
  webkit_web_view_load_uri(web_view_, url_.c_str());
}

gboolean MainWindow::OnDelete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  // Returning TRUE stops GTK's default handler, which would destroy the window.
  return TRUE;  // the window stays
}

void MainWindow::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // Only a load of the shell's own still under way goes through; a failed
  // one stays failed whatever the web view then shows in its place.
  if (event == WEBKIT_LOAD_COMMITTED && w->load_ == Load::kLoading) w->load_ = Load::kDone;
}

gboolean MainWindow::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // A cancelled load, for instance one replaced by another, is not a failure: the state stays
  // kLoading and the next commit still marks it done.
  bool canceled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  if (w->load_ == Load::kLoading && !canceled) w->load_ = Load::kFailed;
  return FALSE;  // the web view shows its error page
}

}  // namespace orvel::shell
