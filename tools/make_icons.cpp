// Build-time generator: renders the logo drawing into the PNG that the page's asset table
// carries, the packaging icon set (PNGs, ICO, ICNS) and the raw 32 x 32 RGBA window icon as
// C++ source.
//
//   make_icons LOGO.svg LOGO_PNG_OUT ICONS_DIR WINDOW_ICON_CPP_OUT

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpp_source.h"

namespace {

using kel::tools::write_file;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Handle = std::unique_ptr<RsvgHandle, GObjectUnref>;
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using Context = std::unique_ptr<cairo_t, ContextDestroy>;

Handle load_drawing(const std::filesystem::path& path) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_file(path.c_str(), &error);
  if (handle == nullptr) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot load " + path.string() + ": " + text);
  }
  return Handle(handle);
}

// The drawing scaled to a size x size square on a transparent background.
Surface render(RsvgHandle* drawing, int size) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("cannot create a cairo surface");
  Context cr(cairo_create(surface.get()));
  RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
  GError* error = nullptr;
  if (!rsvg_handle_render_document(drawing, cr.get(), &viewport, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot render the logo: " + text);
  }
  cairo_surface_flush(surface.get());
  return surface;
}

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string png_bytes(cairo_surface_t* surface) {
  std::string out;
  if (cairo_surface_write_to_png_stream(surface, append_to_string, &out) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("cannot encode a PNG");
  return out;
}

// Cairo keeps premultiplied native-endian ARGB words; the window icon is straight RGBA bytes.
std::vector<std::uint8_t> straight_rgba(cairo_surface_t* surface) {
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t pixel = row[x];
      const unsigned a = pixel >> 24;
      unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
      if (a != 0 && a != 255) {
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
      }
      out.insert(out.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                             static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(a)});
    }
  }
  return out;
}

void put_le16(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}
void put_le32(std::string& out, std::uint32_t value) {
  put_le16(out, value & 0xffff);
  put_le16(out, value >> 16);
}
void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

struct SizedPng {
  int size;
  std::string png;
};

// ICO container with PNG payloads: a 6-byte header, one 16-byte directory entry per image,
// then the images. A width or height of 256 is written as 0.
std::string ico_container(const std::vector<SizedPng>& images) {
  std::string out;
  put_le16(out, 0);  // reserved
  put_le16(out, 1);  // type: icon
  put_le16(out, static_cast<unsigned>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& image : images) {
    out += static_cast<char>(image.size >= 256 ? 0 : image.size);
    out += static_cast<char>(image.size >= 256 ? 0 : image.size);
    out += '\0';       // palette colours
    out += '\0';       // reserved
    put_le16(out, 1);  // colour planes
    put_le16(out, 32); // bits per pixel
    put_le32(out, static_cast<std::uint32_t>(image.png.size()));
    put_le32(out, offset);
    offset += static_cast<std::uint32_t>(image.png.size());
  }
  for (const auto& image : images) out += image.png;
  return out;
}

// ICNS container: "icns" and the total length, then (type, length including its 8-byte
// header, PNG) per image; all lengths big-endian.
std::string icns_container(const std::vector<std::pair<const char*, std::string>>& images) {
  std::string body;
  for (const auto& [type, png] : images) {
    body.append(type, 4);
    put_be32(body, static_cast<std::uint32_t>(png.size() + 8));
    body += png;
  }
  std::string out = "icns";
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

std::string window_icon_source(const std::vector<std::uint8_t>& rgba) {
  std::string out =
      "// Generated by tools/make_icons from assets/public/kelvorane-logo.svg; do not edit.\n"
      "#include \"shell/asset_table.h\"\n\n"
      "namespace kel::shell {\n"
      "namespace {\n"
      "constexpr std::uint8_t window_icon_pixels[32 * 32 * 4] = {";
  kel::tools::append_byte_list(out, rgba);
  out +=
      "};\n"
      "}  // namespace\n\n"
      "std::span<const std::uint8_t, 32 * 32 * 4> window_icon_rgba() {\n"
      "  return std::span<const std::uint8_t, 32 * 32 * 4>(window_icon_pixels);\n"
      "}\n\n"
      "}  // namespace kel::shell\n";
  return out;
}

void run(const std::filesystem::path& svg, const std::filesystem::path& logo_png,
         const std::filesystem::path& icons_dir, const std::filesystem::path& window_icon_cpp) {
  Handle drawing = load_drawing(svg);

  write_file(logo_png, png_bytes(render(drawing.get(), 1024).get()));

  auto png_at = [&](int size) { return png_bytes(render(drawing.get(), size).get()); };
  write_file(icons_dir / "32x32.png", png_at(32));
  write_file(icons_dir / "128x128.png", png_at(128));
  write_file(icons_dir / "128x128@2x.png", png_at(256));

  std::vector<SizedPng> ico_images;
  for (int size : {16, 24, 32, 48, 64, 256}) ico_images.push_back({size, png_at(size)});
  write_file(icons_dir / "icon.ico", ico_container(ico_images));

  write_file(icons_dir / "icon.icns", icns_container({{"icp4", png_at(16)},
                                                      {"icp5", png_at(32)},
                                                      {"icp6", png_at(64)},
                                                      {"ic07", png_at(128)},
                                                      {"ic08", png_at(256)},
                                                      {"ic09", png_at(512)},
                                                      {"ic10", png_at(1024)}}));

  const auto rgba = straight_rgba(render(drawing.get(), 32).get());
  if (rgba.size() != 32 * 32 * 4) throw std::runtime_error("window icon has the wrong size");
  write_file(window_icon_cpp, window_icon_source(rgba));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: make_icons LOGO.svg LOGO_PNG_OUT ICONS_DIR WINDOW_ICON_CPP_OUT\n");
    return 2;
  }
  try {
    run(argv[1], argv[2], argv[3], argv[4]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_icons: %s\n", e.what());
    return 1;
  }
  return 0;
}
