/*
 * Converts between UTF-8 and the UTF-16 that Windows calls take, each time asking first for the
 * needed size and then filling a buffer of that size, and turns paths into the long-path form.
 */
#include "platform/windows/text.hpp"

#include <windows.h>

#include <system_error>

namespace pennowl::platform {

std::wstring wide_text(std::string_view utf8) {
  // The Windows call treats a zero-length conversion as a failure, so empty text returns at once.
  if (utf8.empty())
    return {};
  int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          size);
  }
  return wide;
}

namespace {

std::optional<std::string> convert(std::wstring_view wide, DWORD flags) {
  if (wide.empty())
    return std::string();
  int size = ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return std::nullopt;
  std::string utf8(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), utf8.data(),
                        size, nullptr, nullptr);
  return utf8;
}

}  // namespace

std::optional<std::string> utf8_text(std::wstring_view wide) {
  return convert(wide, WC_ERR_INVALID_CHARS);
}

std::string lossy_utf8_text(std::wstring_view wide) {
  return convert(wide, 0).value_or(std::string());
}

std::wstring extended_path(const std::filesystem::path& path) {
  std::wstring text = path.native();
  for (wchar_t& c : text) {
    if (c == L'/')
      c = L'\\';
  }
  if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\"))
    return text;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(text, error);
  // The prefixed form skips the system's own handling of . and .., so normalizing is done here; if
  // absolute fails, the text is kept as given.
  if (!error)
    text = absolute.lexically_normal().native();
  // For example \\server\share\f becomes \\?\UNC\server\share\f, and C:\f below becomes \\?\C:\f;
  // any other form stays unprefixed.
  if (text.starts_with(L"\\\\"))
    return L"\\\\?\\UNC\\" + text.substr(2);
  if (text.size() >= 3 && text[1] == L':' && text[2] == L'\\')
    return L"\\\\?\\" + text;
  return text;
}

std::filesystem::path path_of_handle(void* handle) {
  std::wstring path(512, L'\0');
  for (;;) {
    DWORD size = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0)
      return {};
    // A return below the buffer size is the path's length; otherwise it is the size needed, and
    // the call is repeated with a larger buffer.
    if (size < path.size()) {
      path.resize(size);
      return path;
    }
    path.resize(size + 1);
  }
}

}  // namespace pennowl::platform
