/*
 * Manages the models folder under the data directory: listing its .gguf files, importing a file by
 * copying it in, and removing a model. An import checks the path, the name and the GGUF magic, and
 * returns a file already inside the models folder as it is. Any other file gets a reserved free
 * name and is copied into a pending file while progress events are sent. The copy is then
 * published under the first free name. Removal first asks the running model host to unload the
 * file, then deletes it and its saved readings.
 */
#include "runtime/library/model_library.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/pending_file.hpp"
#include "platform/utf8.hpp"
#include "runtime/host/model_host.hpp"
#include "runtime/library/names.hpp"

namespace pennowl::runtime {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> not_a_file() {
  return std::unexpected(std::string("That is not a file"));
}

std::string path_text(const fs::path& path) {
  return platform::path_text(path);
}

std::string write_failure_text(std::string_view os_error) {
  return fmt::format(
      "Could not finish copying the model ({}). Check that the disk has enough free space.",
      os_error);
}

// Sends model_import_progress on the first call and after that only when the whole percentage
// changes. With a total of 0 every call is 0 percent, so only the first is sent. name_ is a
// reference, so the string must outlive the object.
class ImportProgress {
 public:
  ImportProgress(core::EventSink& events, const std::string& name, std::uint64_t total)
      : events_(events), name_(name), total_(total) {}

  void copied(std::uint64_t copied) {
    std::uint64_t percent = total_ == 0 ? 0 : copied * 100 / total_;
    if (sent_any_ && last_percent_ == percent)
      return;
    sent_any_ = true;
    last_percent_ = percent;
    Json payload = Json::object();
    payload["name"] = name_;
    payload["copied"] = copied;
    payload["total"] = total_;
    events_.emit("model_import_progress", payload);
  }

 private:
  core::EventSink& events_;
  const std::string& name_;
  std::uint64_t total_;
  bool sent_any_ = false;
  std::uint64_t last_percent_ = 0;
};

// Copies the whole source to the destination, step by step.
std::expected<void, std::string> copy_contents(platform::NativeHandle source,
                                               platform::NativeHandle destination,
                                               ImportProgress& progress,
                                               const ImportOptions& options) {
  // A step of 0 is raised to one byte, so the loop always moves forward.
  const size_t step = std::max<size_t>(options.step_bytes, 1);
  bool in_kernel = options.method == CopyMethod::kernel;
  std::unique_ptr<char[]> buffer;
  std::uint64_t copied = 0;
  while (true) {
    size_t moved = 0;
    if (in_kernel) {
      auto in_system = platform::copy_in_system(source, destination, step);
      if (!in_system) {
        const platform::SystemCopyFailure& failure = in_system.error();
        // The fallback to the buffer happens only before any byte moved; once bytes have been
        // copied in the system, an unsupported failure is returned as an error.
        if (copied == 0 && failure.unsupported) {
          in_kernel = false;  // not supported between these files: copy through the buffer
          continue;
        }
        if (failure.write_failure)
          return std::unexpected(write_failure_text(failure.text));
        return std::unexpected(failure.text);
      }
      moved = *in_system;
    } else {
      // The buffer is allocated, uninitialised and one step long, only on the first buffered pass.
      if (!buffer)
        buffer = std::make_unique_for_overwrite<char[]>(step);
      auto read = platform::read_some(source, std::span(buffer.get(), step));
      if (!read)
        return std::unexpected(read.error());
      moved = *read;
      if (moved > 0) {
        auto written = platform::write_all(destination, std::string_view(buffer.get(), moved));
        if (!written)
          return std::unexpected(write_failure_text(written.error()));
      }
    }
    // A zero count from either path is taken as end of file.
    if (moved == 0)
      return {};
    copied += static_cast<std::uint64_t>(moved);
    progress.copied(copied);
  }
}

// Copies the source into the models folder under a reserved name and renames it into place.
std::expected<ModelInfo, std::string> copy_into_library(const fs::path& source_path,
                                                        const std::string& file_name,
                                                        core::EventSink& events,
                                                        const ImportOptions& options) {
  // The name is reserved before the folder is created or the source is opened; a failed
  // reservation is reported as too many copies.
  fs::path models = models_folder();
  auto destination = ReservedName::reserve(models, file_name);
  if (!destination)
    return std::unexpected(too_many_copies(file_name));

  if (auto created = make_models_folder(); !created) {
    return std::unexpected("Could not create the models folder: " + created.error());
  }
  std::error_code size_error;
  // The size measured here drives the progress percentages and is the size the result reports.
  std::uint64_t total = fs::file_size(source_path, size_error);
  if (size_error)
    return std::unexpected(platform::error_code_text(size_error));

  auto folder = platform::open_folder(models);
  if (!folder)
    return std::unexpected("Could not save the model: " + folder.error());
  auto source = platform::open_for_reading(source_path);
  if (!source)
    return std::unexpected("Could not open that file: " + source.error());
  // The copy has a name of its own (or none) until it is complete, so another import of the
  // same name, in this process or another, never sees or takes over an unfinished copy.
  auto copy = platform::PendingFile::create(folder->get(), 0666);
  if (!copy)
    return std::unexpected("Could not save the model: " + copy.error());

  ImportProgress progress(events, destination->name(), total);
  if (auto copied = copy_contents(source->get(), copy->descriptor(), progress, options); !copied)
    return std::unexpected(copied.error());
  // The source is closed before the copy is published.
  source->close_now();

  // publish_under_free_name tries candidate names through the lambda, which publishes the pending
  // copy under one of them; its errors are worded as a failed copy.
  auto name = publish_under_free_name(
      models, file_name, *destination,
      [&](const std::string& candidate) -> std::expected<bool, std::string> {
        auto published = copy->publish_as_new(candidate);
        if (!published)
          return std::unexpected(write_failure_text(published.error()));
        return published;
      });
  if (!name)
    return std::unexpected(name.error());
  return ModelInfo{*name, path_text(models / *name), total};
}

}  // namespace

fs::path models_folder() {
  return core::data_dir() / "models";
}

std::expected<void, std::string> make_models_folder() {
  if (auto made = core::create_data_dir(); !made)
    return made;
  return platform::create_folders(models_folder());
}

// Returns 1 when a folder was removed, and 0 when none existed, including a path that exists but
// is not a folder.
std::expected<unsigned, std::string> remove_models_folder() {
  fs::path models = models_folder();
  std::error_code error;
  if (!fs::is_directory(models, error))
    return 0u;
  fs::remove_all(models, error);
  if (error)
    return std::unexpected("Could not remove the models: " + platform::error_code_text(error));
  return 1u;
}

bool is_model_name(std::string_view name) {
  if (!platform::is_valid_utf8(name))
    return false;
  // Example: "a.GGUF" passes because lower-casing gives "a.gguf"; invalid UTF-8 fails before any
  // lower-casing.
  return platform::to_lower(name).ends_with(".gguf") && platform::count_chars(name) >= 5;
}

// Reads exactly four bytes, looping over short reads; a shorter or unreadable file is not GGUF.
// Unlike is_gguf_header, only the magic is checked, not the version.
bool has_gguf_header(const fs::path& path) {
  auto file = platform::open_for_reading(path, platform::AtLink::follow, platform::OpenWait::never);
  if (!file)
    return false;
  char header[4];
  size_t got = 0;
  while (got < sizeof header) {
    auto n = platform::read_some(file->get(), std::span(header + got, sizeof header - got));
    if (!n || *n == 0)
      return false;
    got += *n;
  }
  return std::string_view(header, 4) == "GGUF";
}

std::vector<ModelInfo> list_models() {
  fs::path models = models_folder();
  std::error_code error;
  fs::directory_iterator entries(models, error);
  if (error)
    return {};
  struct Listed {
    std::string key;
    ModelInfo model;
  };
  std::vector<Listed> listed;
  // An iteration error ends the listing with the entries read so far; a folder that cannot be
  // opened gives an empty list.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error)
      break;
    const fs::directory_entry& entry = *entries;
    std::string name = platform::path_bytes(entry.path().filename());
    if (!platform::is_valid_utf8(name) || !is_model_name(name))
      continue;
    std::error_code entry_error;
    // Judged from the entry itself: links and folders are not models.
    if (!entry.is_regular_file(entry_error) || entry.is_symlink(entry_error))
      continue;
    std::uint64_t size = entry.file_size(entry_error);
    if (entry_error)
      continue;
    listed.push_back({platform::to_lower(name), ModelInfo{name, path_text(models / name), size}});
  }
  // Lower-cased names byte by byte; ties by the names' own bytes, so the order never depends
  // on the file system's listing order.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.key != b.key)
      return a.key < b.key;
    return a.model.name < b.model.name;
  });
  std::vector<ModelInfo> result;
  result.reserve(listed.size());
  for (Listed& item : listed) result.push_back(std::move(item.model));
  return result;
}

std::expected<ModelInfo, std::string> import_model(const std::string& path,
                                                   core::EventSink& events) {
  return import_model_with(path, events, ImportOptions{});
}

std::expected<ModelInfo, std::string> import_model_with(const std::string& path,
                                                        core::EventSink& events,
                                                        const ImportOptions& options) {
  // Any exception thrown below, for example by filesystem calls without error codes, is returned
  // as its message text.
  try {
    if (path.empty() || platform::has_nul(path))
      return not_a_file();
    fs::path source(path);
    std::string file_name = platform::path_bytes(source.filename());
    // A path ending in a separator gives an empty file name, and one ending in "." or ".." names a
    // folder; both are rejected.
    if (file_name.empty() || file_name == "." || file_name == ".." ||
        !platform::is_valid_utf8(file_name)) {
      return not_a_file();
    }
    std::error_code error;
    if (!fs::is_regular_file(source, error))
      return not_a_file();  // follows links
    if (!is_model_name(file_name)) {
      return std::unexpected(fmt::format("\"{}\" is not a .gguf model file.", file_name));
    }
    if (!has_gguf_header(source)) {
      return std::unexpected(fmt::format(
          "\"{}\" does not look like a real GGUF model (the file header is wrong). It may be "
          "damaged or only partly downloaded.",
          file_name));
    }

    // A bare file name has an empty parent, which is taken as the current folder.
    fs::path folder = source.parent_path();
    if (folder.empty())
      folder = ".";
    std::error_code folder_error, models_error;
    fs::path canonical_folder = fs::canonical(folder, folder_error);
    fs::path canonical_models = fs::canonical(models_folder(), models_error);
    // A file already in the models folder is returned without copying, with size 0 if it cannot be
    // measured. If either folder cannot be resolved, the file is copied instead.
    if (!folder_error && !models_error && canonical_folder == canonical_models) {
      std::uint64_t size = fs::file_size(source, error);
      return ModelInfo{file_name, path, error ? 0 : size};
    }
    return copy_into_library(source, file_name, events, options);
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

std::expected<void, std::string> remove_model(const std::string& name) {
  // Exactly the names the listing gives: one file name in the folder. Without a slash (or a NUL,
  // which would cut the name short) a name cannot reach outside, and a model name is never "."
  // or "..", while dots and backslashes inside a name are ordinary characters here.
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos || !is_model_name(name)) {
    return std::unexpected(std::string("That is not a model in the models list"));
  }
  fs::path file = models_folder() / name;
  std::error_code error;
  if (!fs::is_regular_file(file, error)) {  // follows links
    return std::unexpected(std::string("That model is already gone"));
  }
  // The host is asked to unload this file before it is deleted; with no host, the file is deleted
  // directly.
  if (ModelHost* host = model_host())
    host->unload_model(file);
  if (auto removed = platform::remove_file(file); !removed)
    return std::unexpected("Could not remove the model: " + removed.error());
  // Saved readings are dropped only after the file is gone; a failed removal keeps them.
  remove_saved_readings_of(file);
  return {};
}

}  // namespace pennowl::runtime
