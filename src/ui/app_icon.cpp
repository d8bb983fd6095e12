/*
 * Gives the process one id as program name and window class, then chooses the default window icon.
 * A themed icon is used by name; otherwise drawIcon() renders the picture with cairo at five sizes
 * and GTK gets the list. All sizes share one set of 128-unit coordinates, so a shape is changed in
 * one place.
 */
#include "ui/app_icon.h"

#include <gtk/gtk.h>

#include <initializer_list>

namespace ui {

namespace {

// The desktop entry's name, its icon's name, the X11 class and the Wayland application id.
constexpr const char* applicationId = "net.blockvale.Launcher";

// packaging/net.blockvale.Launcher.svg, on a 128 x 128 grid: a rounded square and a block.
GdkPixbuf* drawIcon(int size) {
  cairo_surface_t* const surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* const cr = cairo_create(surface);
  cairo_scale(cr, size / 128.0, size / 128.0);
  const auto colour = [cr](unsigned rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
  };
  const double r = 24;
  cairo_new_sub_path(cr);
  // The square spans 4 to 124, so the corner centres lie at 28 and 100. cairo_arc() joins each arc
  // to the previous one with a straight line, which makes the sides.
  cairo_arc(cr, 124 - r, 4 + r, r, -G_PI / 2, 0);
  cairo_arc(cr, 124 - r, 124 - r, r, 0, G_PI / 2);
  cairo_arc(cr, 4 + r, 124 - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, 4 + r, 4 + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  colour(0x1f4e5f);
  cairo_fill(cr);
  struct Face {
    double points[8];
    unsigned rgb;
  };
  for (const Face& f :
       {Face{{64, 20, 102, 42, 64, 64, 26, 42}, 0x9fe0a8}, Face{{26, 42, 64, 64, 64, 108, 26, 86}, 0x4fa65b},
        Face{{102, 42, 64, 64, 64, 108, 102, 86}, 0x2f7a3c}}) {
    cairo_move_to(cr, f.points[0], f.points[1]);
    for (int i = 2; i < 8; i += 2) cairo_line_to(cr, f.points[i], f.points[i + 1]);
    cairo_close_path(cr);
    colour(f.rgb);
    cairo_fill(cr);
  }
  // Drawn after the faces, so the lines cover the seams that meet at (64, 64). The width scales
  // too: 3 units are 0.375 pixel at size 16.
  cairo_move_to(cr, 64, 64);
  cairo_line_to(cr, 64, 108);
  cairo_move_to(cr, 26, 42);
  cairo_line_to(cr, 64, 64);
  cairo_line_to(cr, 102, 42);
  cairo_set_line_width(cr, 3);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  colour(0x1f4e5f);
  cairo_stroke(cr);
  cairo_destroy(cr);
  GdkPixbuf* const pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace

void nameTheProgram() { g_set_prgname(applicationId); }

void setDefaultWindowIcon() {
  // GTK's initialisation makes the class of the program's name, capitalised: set after it.
  gdk_set_program_class(applicationId);
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), applicationId)) {
    gtk_window_set_default_icon_name(applicationId);
    return;
  }
  GList* icons = nullptr;
  for (const int size : {16, 32, 48, 64, 128}) {
    if (GdkPixbuf* icon = drawIcon(size)) icons = g_list_append(icons, icon);
  }
  gtk_window_set_default_icon_list(icons);
  // GTK holds its own references to the icons, so the list and the references made here are
  // released.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace ui
