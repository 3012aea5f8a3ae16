// Owning pointers for GLib and GTK objects.
//
//   GObjectPtr<AppIndicator> indicator(app_indicator_new(...));   // unrefs
//   GObjectPtr<GtkWidget> menu(Sink(gtk_menu_new()));              // owns the floating ref
//   WidgetPtr window(gtk_window_new(GTK_WINDOW_TOPLEVEL));         // destroys
#pragma once

#include <glib-object.h>
#include <gtk/gtk.h>

#include <memory>

namespace orvel::shell {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a floating reference (a new widget's), so that the owner holds
// one of its own whoever else refers to the object later.
template <typename T>
T* Sink(T* object) {
  return static_cast<T*>(g_object_ref_sink(object));
}

// A top-level window belongs to GTK until it is destroyed.
struct WidgetDestroy {
  void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
};
using WidgetPtr = std::unique_ptr<GtkWidget, WidgetDestroy>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

}  // namespace orvel::shell
