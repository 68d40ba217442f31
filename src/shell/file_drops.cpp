/*
 * Intercepts file drags over a widget and turns them into page events. on_motion sends a hover
 * once per entry and accepts the drag as a copy. on_leave defers the cancel to an idle callback,
 * on_drop requests the URI list, and on_data sends the paths. The flags inside_ and drop_pending_
 * and the idle source id leave_source_ order these steps.
 */
#include "shell/file_drops.hpp"

#include <string>
#include <vector>

#include "shell/glib_handles.hpp"
#include "shell/page_bridge.hpp"

namespace pennowl::shell {

namespace {

GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

// A drag counts as a file drag only if it offers text/uri-list. Other drags get FALSE and are left
// to the widget's other handlers.
bool is_file_drag(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
       target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom())
      return true;
  }
  return false;
}

}  // namespace

FileDrops::FileDrops(GtkWidget* widget, Send send) : send_(std::move(send)) {
  g_signal_connect(widget, "drag-motion", G_CALLBACK(&FileDrops::on_motion), this);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(&FileDrops::on_leave), this);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(&FileDrops::on_drop), this);
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(&FileDrops::on_data), this);
}

gboolean FileDrops::on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                              gpointer self_pointer) {
  auto* self = static_cast<FileDrops*>(self_pointer);
  if (!is_file_drag(context))
    return FALSE;
  // A motion after a leave means the drag came back, so the pending cancel is removed.
  if (self->leave_source_ != 0) {
    g_source_remove(self->leave_source_);
    self->leave_source_ = 0;
  }
  if (!self->inside_) {
    self->inside_ = true;
    self->send_("file-drop-hover", Json::object());
  }
  // Accepts the drag as a copy, so the source keeps its files.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void FileDrops::on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self_pointer) {
  auto* self = static_cast<FileDrops*>(self_pointer);
  if (!self->inside_ || !is_file_drag(context))
    return;
  // Stopping the emission keeps the web view's own handler from seeing the leave.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // Only one idle cancel is pending at a time.
  if (self->leave_source_ == 0)
    self->leave_source_ = g_idle_add(&FileDrops::on_left, self);
}

gboolean FileDrops::on_left(gpointer self_pointer) {
  auto* self = static_cast<FileDrops*>(self_pointer);
  self->leave_source_ = 0;
  // While a drop is pending, on_data resets the state, so no cancel is sent here.
  if (self->drop_pending_ || !self->inside_)
    return G_SOURCE_REMOVE;
  self->inside_ = false;
  self->send_("file-drop-cancelled", Json::object());
  return G_SOURCE_REMOVE;
}

gboolean FileDrops::on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                            gpointer self_pointer) {
  auto* self = static_cast<FileDrops*>(self_pointer);
  if (!is_file_drag(context))
    return FALSE;
  // Set before requesting data, so the idle leave handler stays quiet and on_data accepts the
  // reply.
  self->drop_pending_ = true;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void FileDrops::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                        GtkSelectionData* data, guint, guint time, gpointer self_pointer) {
  auto* self = static_cast<FileDrops*>(self_pointer);
  // Data that on_drop did not request is ignored and left to other handlers.
  if (!self->drop_pending_)
    return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  self->drop_pending_ = false;
  self->inside_ = false;
  std::vector<std::string> uris;
  if (GStrvPtr list{gtk_selection_data_get_uris(data)}) {
    for (gchar** uri = list.get(); *uri != nullptr; ++uri) uris.emplace_back(*uri);
  }
  std::vector<std::string> paths = paths_from_uris(uris);
  // Reports success only when paths were found. FALSE asks the source not to delete its files.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  // No usable paths still ends the hover, so the page gets a cancel.
  if (paths.empty()) {
    self->send_("file-drop-cancelled", Json::object());
    return;
  }
  Json payload = Json::object();
  payload["paths"] = paths;
  self->send_("file-drop", std::move(payload));
}

}  // namespace pennowl::shell
