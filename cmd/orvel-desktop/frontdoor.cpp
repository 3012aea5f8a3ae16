#include "cmd/orvel-desktop/frontdoor.h"

#include "internal/console/handler.h"
#include "internal/controlplane/middleware.h"

namespace orvel::desktop {
namespace {

void Redirect(httpserver::Request& req, httpserver::Response& res, const std::string& path) {
  std::string location = EscapePath(path);
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  res.status = 301;
  res.headers.Set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + console::EscapeHTML(location) + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::string out = console::CleanPath(path);
  if (out != "/" && !path.empty() && path.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

httpserver::Handler FrontDoor(httpserver::Handler api, httpserver::Handler console) {
  return [api = std::move(api), console = std::move(console)](httpserver::Request& req, httpserver::Response& res) {
    // The console's files as much as the API: a page on a rebound name
    // reads nothing of the daemon.
    if (!controlplane::IsLocalHost(req.host)) return httpserver::WriteJSONError(res, 403, "host not allowed");
    if (req.method != "CONNECT") {
      const std::string clean = CleanPath(req.path);
      if (clean == "/api" || clean == "/ui") return Redirect(req, res, clean + "/");
      if (clean != req.path) return Redirect(req, res, clean);
    }
    const std::string_view p = req.path;
    if (p.starts_with("/api/") || p.starts_with("/ui/") || p == "/healthz" || p == "/readyz") return api(req, res);
    // The console's page comes with its cookie, so that its very first API
    // request is known as the console's (and draws on the console's own
    // budget, whatever a local program does to the others).
    if (req.method == "GET" || req.method == "HEAD") controlplane::EnsureCSRFCookie(req, res);
    console(req, res);
  };
}

}  // namespace orvel::desktop
