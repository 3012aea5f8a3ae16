// The main window: the shell's only window, showing the daemon's console in
// a web view.
//
// It is created hidden and centred, 1280 x 800, no smaller than 960 x 640,
// titled "Orvel"; its page starts loading at creation. A close request (the
// title bar's button, Alt+F4, the window menu) only hides it, so it lives,
// with its page, until the shell ends.
//
// When the shell's own load of the console fails (the daemon was not up
// yet), the web view shows its error page and stays there; the first healthy
// health check after that loads the console again (RetryFailedLoad). Once a
// load has gone through, the page is the console's own business and the
// shell never reloads it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "packaging/shell/gobject.h"

namespace orvel::shell {

// The window as the tray's handlers and the health poller use it. Results of
// these operations are not reported: the shell ignores them.
class Window {
 public:
  virtual ~Window() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Restores the window from the minimised state.
  virtual void Unminimize() = 0;
  virtual void Focus() = 0;
  // Loads the console again when the shell's own load of it failed.
  virtual void RetryFailedLoad() = 0;
};

struct WindowOptions {
  std::string url;            // the page to show
  GdkPixbuf* icon = nullptr;  // the window's icon
  std::string data_dir;       // the web view's cookies and local storage
  std::string cache_dir;      // the web view's caches
};

class MainWindow final : public Window {
 public:
  static constexpr int kWidth = 1280, kHeight = 800;
  static constexpr int kMinWidth = 960, kMinHeight = 640;

  // Must be called on the main thread after GTK is initialised. The page
  // starts loading at once.
  static std::unique_ptr<MainWindow> Create(const WindowOptions& options);
  ~MainWindow() override;

  void Show() override;
  void Hide() override;
  void Unminimize() override;
  void Focus() override;
  void RetryFailedLoad() override;

  GtkWindow* gtk_window() const { return GTK_WINDOW(window_.get()); }
  WebKitWebView* web_view() const { return web_view_; }

 private:
  // Where the shell's own loading of the console stands.
  enum class Load { kLoading, kFailed, kDone };

  explicit MainWindow(std::string url) : url_(std::move(url)) {}
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);

  const std::string url_;
  Load load_ = Load::kLoading;
  GObjectPtr<WebKitWebContext> context_;
  WidgetPtr window_;
  WebKitWebView* web_view_ = nullptr;  // owned by `window_`
};

}  // namespace orvel::shell
