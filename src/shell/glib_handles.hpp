#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

// Owners for the GLib and GObject handles the shell holds: each handle is wrapped on the
// line that obtains it, so no early return can leak it.
namespace pennowl::shell {

template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

using GText = std::unique_ptr<gchar, ReleaseWith<g_free>>;
using GErrorPtr = std::unique_ptr<GError, ReleaseWith<g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, ReleaseWith<g_bytes_unref>>;
using GHashTablePtr = std::unique_ptr<GHashTable, ReleaseWith<g_hash_table_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, ReleaseWith<g_main_loop_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, ReleaseWith<g_main_context_unref>>;
using GSourcePtr = std::unique_ptr<GSource, ReleaseWith<g_source_unref>>;
using GStrvPtr = std::unique_ptr<gchar*, ReleaseWith<g_strfreev>>;

// Any GObject (a widget, a stream, a JSCValue, a WebKit object): one reference.
template <typename T>
using GObjectPtr = std::unique_ptr<T, ReleaseWith<g_object_unref>>;

// A list of strings the list owns, as gtk_file_chooser_get_filenames gives.
struct FreeStringList {
  void operator()(GSList* list) const { g_slist_free_full(list, g_free); }
};
using GStringListPtr = std::unique_ptr<GSList, FreeStringList>;

}  // namespace pennowl::shell
