/*
 * Finds compiled-in icon files by name and decodes PNG bytes into pixbufs through a GdkPixbuf
 * loader; LoadIcons decodes both images the shell uses and returns the first failure as its error.
 */
#include "packaging/shell/icons.h"

#include <string>

namespace orvel::shell {

using base::Error;
using base::Result;

std::string_view IconFile(std::string_view name) {
  for (const auto& file : IconFiles()) {
    if (file.name == name) return file.data;
  }
  return {};
}

Result<GObjectPtr<GdkPixbuf>> DecodePng(std::string_view name, std::string_view png) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return Error::New("icons: decode " + std::string(name) + ": no PNG decoder");
  GError* raw = nullptr;
  // Writes the whole PNG in one call; a failed write leaves its GError in raw.
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &raw);
  // Closing ends the decoder's work even after a failed write.
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? &raw : nullptr) && ok;
  GErrorPtr error(raw);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (pixbuf == nullptr) {
    return Error::New("icons: decode " + std::string(name) + ": " + (error ? error->message : "no image"));
  }
  // The loader owns the pixbuf it hands out, so a reference of its own is taken before the loader
  // is unreffed at the end of the scope.
  return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

Result<Icons> LoadIcons() {
  constexpr std::string_view kTray = "icons/tray-icon.png", kWindow = "icons/16x16.png";
  Icons icons;
  icons.tray_png = IconFile(kTray);
  if (auto tray = DecodePng(kTray, icons.tray_png); !tray.ok()) return tray.error();
  auto window = DecodePng(kWindow, IconFile(kWindow));
  if (!window.ok()) return window.error();
  icons.window = std::move(*window);
  return icons;
}

}  // namespace orvel::shell
