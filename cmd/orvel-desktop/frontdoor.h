// The daemon's outer HTTP handler: one path multiplexer in front of the
// control plane's router and the console.
//
//   "/api/..." "/healthz" "/readyz" "/ui/..."  -> api (the router, behind WithLocalSubject)
//   every other path                           -> console
//
// A GET or HEAD for the console without the cookie "orvel_csrf" gets one
// (controlplane::EnsureCSRFCookie), as the API's GETs do.
//
// First of all, a request whose Host is not a local name or an IP address
// is answered 403 {"error":"host not allowed"}, whatever its path (against
// DNS rebinding). Before matching, a path that is not in clean form (doubled slashes, "."
// or ".." segments) is answered 301 with its clean form, and "/api" and
// "/ui" are answered 301 with the slash added; the query goes along.
#pragma once

#include <string>
#include <string_view>

#include "internal/httpserver/response.h"

namespace orvel::desktop {

httpserver::Handler FrontDoor(httpserver::Handler api, httpserver::Handler console);

// The clean form of a URL path: rooted, no empty, "." or ".." segments, a
// trailing slash kept ("" -> "/", "//a/./b/../c/" -> "/a/c/").
std::string CleanPath(std::string_view path);

// A path written for a Location header: bytes outside the unreserved set
// and "$&+,/:;=@" percent-encoded.
std::string EscapePath(std::string_view path);

}  // namespace orvel::desktop
