// The shell's compiled-in configuration and its fixed daemon URL.
//
// Nothing here is read at run time: the shell takes no arguments, no
// environment variable, no file and no setting of its own. The images are
// compiled in as resources (icons.h).
#pragma once

#include <string_view>

namespace orvel::shell {

// The daemon's base URL: scheme, loopback address and port, no trailing
// slash. The window loads it; the health check appends "/healthz".
inline constexpr std::string_view kOrvelHttp = "http://127.0.0.1:3000";

struct AppConfig {
  std::string_view product_name;
  std::string_view version;
  // The program's name to the desktop; it also names the web view's folders
  // for cookies and local storage and the tray icon on the session bus.
  std::string_view identifier;
  // The one notification-area icon.
  std::string_view tray_id;
};

inline constexpr AppConfig kAppConfig{
    .product_name = "Orvel",
    .version = "0.1.0",
    .identifier = "example.orvel.Orvel",
    .tray_id = "main",
};

}  // namespace orvel::shell
