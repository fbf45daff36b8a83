// Renders the program's SVG icon to a PNG of one size, for the icon theme's
// fixed-size folders: render_icon SVG SIZE OUT.png. Build-time only; the
// SVG is the one source of the icon.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: render_icon SVG SIZE OUT.png\n");
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size <= 0) {
    std::fprintf(stderr, "render_icon: bad size %s\n", argv[2]);
    return 2;
  }
  GError* err = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &err);
  if (!pix) {
    std::fprintf(stderr, "render_icon: %s: %s\n", argv[1], err ? err->message : "cannot load");
    return 1;
  }
  const bool ok = gdk_pixbuf_save(pix, argv[3], "png", &err, nullptr);
  g_object_unref(pix);
  if (!ok) {
    std::fprintf(stderr, "render_icon: %s: %s\n", argv[3], err ? err->message : "cannot save");
    return 1;
  }
  return 0;
}
