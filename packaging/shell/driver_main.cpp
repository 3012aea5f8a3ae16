// orvel_shell_driver: the shell for tests. It runs the same set-up and event
// loop as `orvel`, with three differences that only tests need:
//   --base-url URL      the daemon's address (a test daemon on a free port)
//   --start-wait-ms N, --start-retry-ms N, --interval-ms N   the poller's timing
//   --control PATH      a Unix socket on which it answers one line commands:
//     state             a JSON object: visible, focused, title, uri,
//                       page_title, loading, load_failed, commits (pages
//                       committed), width, height
//     close             asks the window to close, as its close button does
//     snapshot FILE     writes a PNG of the window as the display shows it;
//                       answers "blank" instead while nothing is drawn
// The tray menu is driven over the session bus, as a desktop's panel does.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packaging/shell/app.h"

namespace orvel::shell {
namespace {

struct Control {
  MainWindow* window = nullptr;
  bool load_failed = false;  // the last load failed
  int commits = 0;           // pages committed (loads and reloads; not the web view's error pages)
  // A failed load ends (finished), then the web view loads its error page in
  // its place (started, committed, finished): those are not the page's.
  enum class Failed { kNo, kEnding, kErrorPage } failed = Failed::kNo;
};

// True when every pixel has the colour of the first: nothing drawn yet.
bool Blank(GdkPixbuf* pixbuf) {
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (std::memcmp(pixels + y * stride + x * channels, pixels, static_cast<size_t>(channels)) != 0) return false;
    }
  }
  return true;
}

std::string Snapshot(MainWindow& window, const std::string& file) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  if (gdk == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window.gtk_window()))) return "error: not shown";
  GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk)));
  if (!pixbuf) return "error: no pixels";
  if (Blank(pixbuf.get())) return "blank";
  GError* raw = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &raw, nullptr)) {
    GErrorPtr error(raw);
    return std::string("error: ") + error->message;
  }
  return "ok";
}

std::string Answer(Control& control, const std::string& line) {
  MainWindow& w = *control.window;
  if (line == "state") {
    int width = 0, height = 0;
    gtk_window_get_size(w.gtk_window(), &width, &height);
    const char* uri = webkit_web_view_get_uri(w.web_view());
    const char* page_title = webkit_web_view_get_title(w.web_view());
    nlohmann::json state = {
        {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.gtk_window())))},
        {"focused", static_cast<bool>(gtk_window_has_toplevel_focus(w.gtk_window()))},
        {"title", gtk_window_get_title(w.gtk_window())},
        {"uri", uri != nullptr ? uri : ""},
        {"page_title", page_title != nullptr ? page_title : ""},
        {"loading", static_cast<bool>(webkit_web_view_is_loading(w.web_view()))},
        {"load_failed", control.load_failed},
        {"commits", control.commits},
        {"width", width},
        {"height", height},
    };
    return state.dump();
  }
  if (line == "close") {
    gtk_window_close(w.gtk_window());
    return "ok";
  }
  if (line.rfind("snapshot ", 0) == 0) return Snapshot(w, line.substr(9));
  return "error: unknown command";
}

gboolean OnIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* control = static_cast<Control*>(data);
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  GObjectPtr<GDataInputStream> lines(g_data_input_stream_new(in));
  gsize length = 0;
  char* raw = g_data_input_stream_read_line_utf8(lines.get(), &length, nullptr, nullptr);
  std::string line = raw != nullptr ? raw : "";
  g_free(raw);
  std::string answer = Answer(*control, line) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  g_output_stream_write_all(out, answer.data(), answer.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  return TRUE;
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* control = static_cast<Control*>(data);
  control->load_failed = true;
  // A cancelled load gets no error page.
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    control->failed = Control::Failed::kEnding;
  }
  return FALSE;  // the web view shows its error page
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* control = static_cast<Control*>(data);
  using Failed = Control::Failed;
  if (control->failed != Failed::kNo) {
    if (event == WEBKIT_LOAD_FINISHED) {
      control->failed = control->failed == Failed::kEnding ? Failed::kErrorPage : Failed::kNo;
    }
    return;
  }
  if (event == WEBKIT_LOAD_STARTED) control->load_failed = false;
  if (event == WEBKIT_LOAD_COMMITTED) ++control->commits;
}

int Usage() {
  std::fprintf(stderr,
               "usage: orvel_shell_driver --base-url URL --control PATH [--start-wait-ms N] [--start-retry-ms N] "
               "[--interval-ms N]\n");
  return 2;
}

}  // namespace
}  // namespace orvel::shell

int main(int argc, char** argv) {
  using namespace orvel::shell;
  RunOptions options;
  std::string control_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--base-url") {
      if (auto st = CheckDaemonURL(value); !st.ok()) {
        std::fprintf(stderr, "orvel_shell_driver: %s\n", st.error().message().c_str());
        return 2;
      }
      options.base_url = value;
    } else if (flag == "--control") {
      control_path = value;
    } else if (flag == "--start-wait-ms") {
      options.timing.start_wait = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else if (flag == "--start-retry-ms") {
      options.timing.start_retry = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else if (flag == "--interval-ms") {
      options.timing.interval = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else {
      return Usage();
    }
  }
  if (argc % 2 != 1 || control_path.empty()) return Usage();

  Control control;
  GObjectPtr<GSocketService> service;
  options.on_ready = [&](MainWindow& window, Tray&) {
    control.window = &window;
    g_signal_connect(window.web_view(), "load-failed", G_CALLBACK(OnLoadFailed), &control);
    g_signal_connect(window.web_view(), "load-changed", G_CALLBACK(OnLoadChanged), &control);
    service.reset(g_socket_service_new());
    GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(control_path.c_str()));
    GError* raw = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &raw)) {
      GErrorPtr error(raw);
      std::fprintf(stderr, "orvel_shell_driver: listen on %s: %s\n", control_path.c_str(), error->message);
      std::exit(kExitFatal);
    }
    g_signal_connect(service.get(), "incoming", G_CALLBACK(OnIncoming), &control);
  };
  int status = Run(options);
  if (service) g_socket_service_stop(service.get());
  return status;
}
