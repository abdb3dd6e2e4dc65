#pragma once
// The page's window in the GTK tests, and the close request a window manager would send it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quillmox::desktop::shell::gtk::testing {

// The web view of the host's window, or null.
inline WebKitWebView* page_view() {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !view; w = w->next) {
    GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

// The toplevel that holds the web view, or null.
inline GtkWindow* main_gtk_window() {
  WebKitWebView* view = page_view();
  return view ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))) : nullptr;
}

// The delete event of a window manager's close button, delivered now.
inline void send_delete_event() {
  GtkWindow* w = main_gtk_window();
  if (!w) return;
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace quillmox::desktop::shell::gtk::testing
