/*
 * Shows GTK's native file chooser for a page request and reports the chosen paths through a
 * callback. show_file_dialog builds and shows the chooser, then hands ownership of it and of a
 * heap copy of the callback to on_response. on_response frees both once the user answers.
 */
#include "shell/file_dialog.hpp"

#include <memory>

#include "shell/glib_handles.hpp"

namespace pennowl::shell {

namespace {

using Done = std::function<void(Json chosen)>;

// The unique_ptr takes back the Done allocated when the signal was connected and frees it after
// the call.
void on_response(GtkNativeDialog* dialog, gint response, gpointer done_pointer) {
  std::unique_ptr<Done> done(static_cast<Done*>(done_pointer));
  // The chooser's one reference, taken over from show_file_dialog.
  GObjectPtr<GtkNativeDialog> owned(dialog);
  // Any response other than accept, such as cancel or closing the dialog, is reported as null.
  Json chosen(nullptr);
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen = Json::array();
    // GStringListPtr frees the list and each file name once they are copied into the JSON array.
    GStringListPtr names(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
    for (GSList* item = names.get(); item != nullptr; item = item->next) {
      chosen.push_back(static_cast<const char*>(item->data));
    }
  }
  (*done)(std::move(chosen));
}

}  // namespace

void show_file_dialog(GtkWindow* parent, const DialogRequest& request, Done done) {
  GtkFileChooserAction action =
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = request.directory ? (request.multiple ? "Choose folders" : "Choose a folder")
                                        : (request.multiple ? "Choose files" : "Choose a file");
  // Save overrides both the action and the title chosen for open or folder requests.
  if (request.save) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    title = "Save as";
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title, parent, action, request.save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  if (request.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (!request.suggested_name.empty())
      gtk_file_chooser_set_current_name(files, request.suggested_name.c_str());
  } else {
    // Multiple selection is set only for open and folder choosers.
    gtk_file_chooser_set_select_multiple(files, request.multiple);
  }
  for (const DialogFilter& wanted : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions) {
      // One glob pattern per extension is added to the filter.
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(files, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The response handler owns both the chooser and the callback from here on.
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), new Done(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace pennowl::shell
