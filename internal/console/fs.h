// The console's files, compiled into the program from the build's tree:
// index.html (the page shell), assets/ (the script, the style sheet and the
// fonts, with content-hashed names) and brand/ (the logo). The tree is built
// by scripts/build.mjs and embedded with the assembler's .incbin.
//
//   auto tree = console::FS();   // fails only when the build embedded no page shell
//   const auto* shell = tree->Find("index.html");
#pragma once

#include <span>

#include "internal/base/result.h"
#include "internal/httpserver/content.h"

namespace orvel::console {

// Every embedded file, sorted by name, named relative to the tree's root
// ("index.html", "assets/index-3fA9c.js").
std::span<const httpserver::EmbeddedFile> StaticFiles();

// The tree as a read-only folder. Fails with "console: open static:
// index.html missing" when the build embedded no page shell, which is a
// fault of the build: the daemon ends at start-up with that error.
base::Result<httpserver::EmbeddedDir> FS();

}  // namespace orvel::console
