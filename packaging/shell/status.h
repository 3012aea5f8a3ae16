// The tray menu's first line: whether the daemon answers its health check.
#pragma once

#include <optional>
#include <string_view>

namespace orvel::shell {

// The texts of the status line (UTF-8; the circle is followed by one blank).
inline constexpr std::string_view kStatusChecking = "\u25CB Daemon: checking\u2026";
inline constexpr std::string_view kStatusConnected = "\u25CF Daemon: connected";
inline constexpr std::string_view kStatusOffline = "\u25CB Daemon: offline";

// What the status line shows. It starts at kStatusChecking, and the first
// health check's result replaces that whatever it is, so that a daemon that
// never answers reads "offline" instead of "checking" for good; after that
// only a change of the answer changes the text.
class StatusLine {
 public:
  // The new text when `healthy` changes what is shown; nothing otherwise.
  std::optional<std::string_view> Update(bool healthy) {
    if (shown_ == healthy) return std::nullopt;
    shown_ = healthy;
    return healthy ? kStatusConnected : kStatusOffline;
  }

 private:
  std::optional<bool> shown_;  // none until the first check
};

}  // namespace orvel::shell
