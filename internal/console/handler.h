// The HTTP handler that serves the console's tree at "/". It is built once
// and shared by every request; it keeps nothing between requests.
//
//   auto console = console::Handler();          // over the embedded tree
//   if (!console.ok()) return console.error();  // a build fault
//   outer.Handle("/", *console);
//
// For every method:
// - a path that names no file or folder gets the page shell (200, HTML), so
//   every client-side route ("/agents/endpoints") loads the console; a path
//   whose text after the leading "/" begins with "api/" gets 404
//   "404 page not found" instead, never the shell;
// - a file gets its bytes with the type of its extension and byte ranges;
//   "/" gets index.html, ".../index.html" redirects to "./", a folder named
//   without its slash redirects to the slash, and a folder without an
//   index.html ("/assets/") gets a plain HTML listing of its entries;
// - every file carries a strong entity tag and answers "If-None-Match" with
//   304 and "If-Range" by serving the whole file when the tag differs; the
//   hashed files under assets/ may be cached for a year, everything else is
//   revalidated ("no-cache"), so a new build is picked up at once;
// - a file the build also stored compressed ("x.br", "x.gz" beside "x") is
//   sent in the coding "Accept-Encoding" weighs highest (brotli before gzip
//   on a tie, the bytes as they are when none is accepted or the header is
//   absent) with "Content-Encoding", "Vary: Accept-Encoding" and an entity
//   tag of its own per coding, which "If-None-Match" and "If-Range" are
//   compared with; the compressed forms are neither served by their own
//   names nor listed.
// Names are cleaned inside the tree's root, so "..", "%2e%2e" or "//" can never
// reach past it (the tree is in memory; there is nothing past it to reach).
#pragma once

#include "internal/base/result.h"
#include "internal/httpserver/content.h"
#include "internal/httpserver/response.h"

namespace orvel::console {

// The handler over the embedded tree; fails as FS does.
base::Result<httpserver::Handler> Handler();

// The handler over `tree`, which must hold "index.html" (tests use small trees).
httpserver::Handler NewHandler(httpserver::EmbeddedDir tree);

// `p` cleaned as a rooted slash-separated path: "." and ".." resolved (never
// above the root), repeated and trailing slashes dropped; "" and "/" give "/".
std::string CleanPath(std::string_view p);

// `s` with & < > " ' written as character references, for HTML text and
// quoted attribute values.
std::string EscapeHTML(std::string_view s);

}  // namespace orvel::console
