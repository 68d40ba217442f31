// Writes the icon files of the desktop entry, drawn with the window's own owl, in the layout of
// an icon theme: OUTPUT/hicolor/{N}x{N}/apps/{NAME}.png for the usual sizes and
// OUTPUT/hicolor/scalable/apps/{NAME}.svg. Run by the build; not part of the program.
//   pennowl_icon_files OUTPUT NAME

#include <cairo-svg.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "shell/owl_drawing.hpp"

namespace {

using pennowl::shell::CairoPtr;
using pennowl::shell::CairoSurfacePtr;

constexpr int k_png_sizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};
// The nominal size of the scalable icon; it is drawn as paths and scales without loss.
constexpr int k_svg_size = 128;

std::expected<std::filesystem::path, std::string> icon_path(const std::filesystem::path& output,
                                                            const std::string& folder,
                                                            const std::string& file_name) {
  std::filesystem::path folder_path = output / "hicolor" / folder / "apps";
  std::error_code error;
  std::filesystem::create_directories(folder_path, error);
  if (error)
    return std::unexpected("could not create " + folder_path.string() + ": " + error.message());
  return folder_path / file_name;
}

std::expected<void, std::string> check(cairo_status_t status, const std::filesystem::path& path) {
  if (status != CAIRO_STATUS_SUCCESS)
    return std::unexpected("could not write " + path.string() + ": " +
                           cairo_status_to_string(status));
  return {};
}

std::expected<void, std::string> write_png(const std::filesystem::path& output,
                                           const std::string& name, int size) {
  std::string folder = std::to_string(size) + "x" + std::to_string(size);
  auto path = icon_path(output, folder, name + ".png");
  if (!path)
    return std::unexpected(path.error());
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  CairoPtr cr(cairo_create(surface.get()));
  pennowl::shell::draw_owl(cr.get(), size);
  cairo_surface_flush(surface.get());
  return check(cairo_surface_write_to_png(surface.get(), path->c_str()), *path);
}

std::expected<void, std::string> write_svg(const std::filesystem::path& output,
                                           const std::string& name) {
  auto path = icon_path(output, "scalable", name + ".svg");
  if (!path)
    return std::unexpected(path.error());
  CairoSurfacePtr surface(cairo_svg_surface_create(path->c_str(), k_svg_size, k_svg_size));
  cairo_svg_surface_set_document_unit(surface.get(), CAIRO_SVG_UNIT_PX);
  {
    CairoPtr cr(cairo_create(surface.get()));
    pennowl::shell::draw_owl(cr.get(), k_svg_size);
  }
  // The file is complete only once the surface is finished.
  cairo_surface_finish(surface.get());
  return check(cairo_surface_status(surface.get()), *path);
}

std::expected<void, std::string> write_icons(const std::filesystem::path& output,
                                             const std::string& name) {
  for (int size : k_png_sizes) {
    if (auto written = write_png(output, name, size); !written)
      return written;
  }
  return write_svg(output, name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: pennowl_icon_files OUTPUT NAME\n", stderr);
    return 2;
  }
  auto written = write_icons(argv[1], argv[2]);
  if (!written) {
    std::fprintf(stderr, "pennowl_icon_files: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
