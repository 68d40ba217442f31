#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "core/json.hpp"

namespace pennowl::shell {

// Takes file drags on a widget for the page: they arrive as the events "file-drop-hover",
// "file-drop" ({"paths": […]}) and "file-drop-cancelled", and the web view never sees them (it
// would otherwise open the dropped file in place of the page). Must outlive the widget.
class FileDrops {
 public:
  using Send = std::function<void(std::string_view event, Json payload)>;

  FileDrops(GtkWidget* widget, Send send);
  FileDrops(const FileDrops&) = delete;
  FileDrops& operator=(const FileDrops&) = delete;

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                            gpointer self);
  static void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self);
  static gboolean on_left(gpointer self);
  static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                          gpointer self);
  static void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                      GtkSelectionData* data, guint, guint time, gpointer self);

  Send send_;
  // GTK announces a drag's leaving just before its drop, so a leave only becomes a cancel when
  // no drop follows within the same turn of the main loop.
  bool inside_ = false;
  bool drop_pending_ = false;
  guint leave_source_ = 0;
};

}  // namespace pennowl::shell
