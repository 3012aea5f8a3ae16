// The shell's images, compiled into the program as PNG files and decoded
// when the shell sets itself up.
//
//   auto icons = shell::LoadIcons();
//   if (!icons.ok()) ...  // "icons: decode icons/16x16.png: <the decoder's text>"
//   gtk_window_set_icon(window, icons->window.get());
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <span>
#include <string_view>

#include "internal/base/result.h"
#include "internal/httpserver/content.h"
#include "packaging/shell/gobject.h"

namespace orvel::shell {

struct Icons {
  // "icons/tray-icon.png": 64 x 64 RGBA, a black emblem on transparency. The
  // tray takes its icon as a file, so the PNG's bytes are kept; they are
  // decoded all the same, so that a broken image fails the set-up.
  std::string_view tray_png;
  // "icons/16x16.png": the main window's icon.
  GObjectPtr<GdkPixbuf> window;
};

// Reads and decodes the compiled-in images. A missing or undecodable image
// is an error; it cannot happen with the images of the build.
base::Result<Icons> LoadIcons();

// The files of the icons folder, compiled in ("icons/16x16.png", ...).
std::span<const httpserver::EmbeddedFile> IconFiles();

// A compiled-in icon file by its name; empty when there is none.
std::string_view IconFile(std::string_view name);

// Decodes a PNG file; `name` is for the error's text.
base::Result<GObjectPtr<GdkPixbuf>> DecodePng(std::string_view name, std::string_view png);

}  // namespace orvel::shell
