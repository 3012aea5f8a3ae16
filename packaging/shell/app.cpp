/*
 * Builds the shell's objects in a fixed order: it checks the URL, loads the icons, then creates
 * the window, the tray, the Shell, the bridge that carries poller events, and the health check,
 * and starts the poller last. Any failure returns an error, and the partly built App is destroyed.
 * Run initialises GTK, sets up, hands the window and tray to `on_ready`, and runs `gtk_main` until
 * the Shell's quit callback ends it. The poller reports through ToMainLoop, which posts each
 * answer on the MainLoopQueue so that the Shell's methods run on the main thread.
 */
#include "packaging/shell/app.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>

#include "internal/base/hostport.h"
#include "internal/base/text.h"
#include "packaging/shell/health.h"
#include "packaging/shell/icons.h"
#include "packaging/shell/main_loop.h"
#include "packaging/shell/shell.h"

namespace orvel::shell {
namespace {

using base::Error;
using base::Result;

// Carries the poller's answers over to the main thread.
class ToMainLoop final : public PollerEvents {
 public:
  ToMainLoop(MainLoopQueue& queue, Shell& shell) : queue_(queue), shell_(shell) {}
  // The posted work captures `this` and the Shell by reference, so both must outlive anything
  // still queued.
  void StartPhaseEnded(bool healthy) override {
    queue_.Post([this, healthy] { shell_.OnStartPhaseEnded(healthy); });
  }
  void Polled(bool healthy) override {
    queue_.Post([this, healthy] { shell_.OnPolled(healthy); });
  }

 private:
  MainLoopQueue& queue_;
  Shell& shell_;
};

// Everything the set-up builds. Members are destroyed in reverse: the
// poller's thread is joined first, then the work it posted is dropped, and
// the tray and the window go last.
struct App {
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<Shell> shell;
  MainLoopQueue queue;
  std::unique_ptr<ToMainLoop> events;
  std::unique_ptr<HttpHealthCheck> check;
  std::unique_ptr<HealthPoller> poller;
};

// Appends the identifier to a base folder, for example "<data>/example.orvel.Orvel", giving the
// web view folders of its own.
std::string Folder(const char* base) { return std::string(base) + "/" + std::string(kAppConfig.identifier); }

Result<std::unique_ptr<App>> SetUp(const RunOptions& options) {
  if (auto st = CheckDaemonURL(options.base_url); !st.ok()) return st.error();
  auto icons = LoadIcons();
  if (!icons.ok()) return icons.error();

  auto app = std::make_unique<App>();
  app->window = MainWindow::Create({.url = options.base_url,
                                    .icon = icons->window.get(),
                                    .data_dir = Folder(g_get_user_data_dir()),
                                    .cache_dir = Folder(g_get_user_cache_dir())});

  // The App is reached through this raw pointer because the unique_ptr is moved out on return; the
  // App itself stays at the same address, and the menu callback reads `a->shell` at each call.
  App* a = app.get();
  // For example "example.orvel.Orvel.main".
  std::string indicator_id = std::string(kAppConfig.identifier) + "." + std::string(kAppConfig.tray_id);
  auto tray = Tray::Create(indicator_id, icons->tray_png, [a](std::string_view id) { a->shell->OnMenu(id); });
  if (!tray.ok()) return tray.error();
  app->tray = std::move(*tray);

  // The Shell's quit action ends `gtk_main`, after which Run returns 0.
  app->shell = std::make_unique<Shell>(*app->window, *app->tray, [] { gtk_main_quit(); });
  app->events = std::make_unique<ToMainLoop>(app->queue, *app->shell);
  app->check = std::make_unique<HttpHealthCheck>(options.base_url);
  // The poller is started only after the check and the event bridge it calls into exist.
  auto poller = HealthPoller::Start(*app->check, *app->events, options.timing);
  if (!poller.ok()) return poller.error();
  app->poller = std::move(*poller);
  return app;
}

int Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return kExitFatal;
}

}  // namespace

base::Status CheckDaemonURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  std::string why;
  const std::string_view authority = url.starts_with(kScheme) ? url.substr(kScheme.size()) : url;
  if (!url.starts_with(kScheme)) {
    why = "it does not begin with \"http://\"";
  } else if (authority.find_first_of("/?#") != std::string_view::npos) {
    why = "nothing may follow the host and port";
  } else if (auto hp = base::ParseDialAddress(authority); !hp.ok()) {
    why = hp.error().message();
  } else {
    return {};
  }
  return Error::New("daemon URL " + base::Quote(url) + " is not valid: " + why);
}

std::optional<int> CommandLine(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return std::nullopt;
  const std::string usage =
      "Usage: orvel\n\n"
      "The Orvel desktop shell: a window showing the console of the orvel-desktop\n"
      "daemon at " +
      std::string(kOrvelHttp) +
      ", and a tray icon whose menu tells whether the\n"
      "daemon answers. Start the daemon first (scripts/run.sh starts it with the\n"
      "agent). orvel takes no arguments and needs a graphical session.\n";
  const std::string& arg = args.front();
  if (arg == "-h" || arg == "-help" || arg == "--help") {
    out << usage;
    return 0;
  }
  err << "orvel: unknown argument " << base::Quote(arg) << "\n" << usage;
  return 2;
}

int Run(const RunOptions& options) {
  g_set_prgname(std::string(kAppConfig.identifier).c_str());
  g_set_application_name(std::string(kAppConfig.product_name).c_str());
  // Without a display this fails; CommandLine runs before it, so help still works there.
  if (!gtk_init_check(nullptr, nullptr)) return Fatal("orvel: running the application failed: cannot open the display");
  auto app = SetUp(options);
  if (!app.ok()) return Fatal("orvel: setting up the application failed: " + app.error().message());
  if (options.on_ready) options.on_ready(*(*app)->window, *(*app)->tray);
  gtk_main();
  // The App is destroyed as Run returns, poller first, as App's member order requires.
  return 0;
}

}  // namespace orvel::shell
