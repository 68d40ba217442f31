#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

#include "platform/release_with.hpp"

// Owners for the GLib and GObject handles the shell holds: each handle is wrapped on the
// line that obtains it, so no early return can leak it.
namespace pennowl::shell {

using platform::Owned;
using platform::ReleaseWith;

using GText = Owned<gchar, g_free>;
using GErrorPtr = Owned<GError, g_error_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GHashTablePtr = Owned<GHashTable, g_hash_table_unref>;
using GMainLoopPtr = Owned<GMainLoop, g_main_loop_unref>;
using GMainContextPtr = Owned<GMainContext, g_main_context_unref>;
using GSourcePtr = Owned<GSource, g_source_unref>;
using GStrvPtr = Owned<gchar*, g_strfreev>;

// Any GObject (a widget, a stream, a JSCValue, a WebKit object): one reference.
template <typename T>
using GObjectPtr = Owned<T, g_object_unref>;

// A list of strings the list owns, as gtk_file_chooser_get_filenames gives.
struct FreeStringList {
  void operator()(GSList* list) const { g_slist_free_full(list, g_free); }
};
using GStringListPtr = std::unique_ptr<GSList, FreeStringList>;

}  // namespace pennowl::shell
