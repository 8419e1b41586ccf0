/*
 * Puts the program's icon and its three-item menu in a Linux desktop's tray through an indicator
 * library opened at run time. start() looks up the library's functions, fills a temporary icon
 * folder, builds the menu and only then makes the indicator active. The menu signals keep raw
 * pointers to the actions inside Impl, so Impl stays at one heap address while the menu can fire.
 * stop() hides and releases the indicator before it deletes the folder, and the destructor runs it
 * too.
 */
#include "kelmar_sorter/webui/shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cmath>
#include <system_error>

namespace kelmar_sorter {

namespace fs = std::filesystem;

namespace {

inline constexpr const char* INDICATOR_LIBRARY = "libayatana-appindicator3.so.1";
inline constexpr const char* ICON_NAME = "kelmar-sorter";

// The few indicator functions the tray uses, looked up in the library loaded at start.
struct IndicatorApi {
  // decltype takes only the type from the header, so the program has no link-time need for the
  // library.
  decltype(&app_indicator_new_with_path) new_with_path = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  decltype(&app_indicator_set_secondary_activate_target) set_activate_target = nullptr;

  // The lookup runs once per process and its outcome is kept, a failure included, so installing
  // the library later has no effect until a restart. The handle is not closed, because the stored
  // pointers lead into the library.
  static const IndicatorApi* load() {
    static const IndicatorApi api = [] {
      IndicatorApi found;
      void* library = dlopen(INDICATOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
      if (!library) return found;
      found.new_with_path = reinterpret_cast<decltype(new_with_path)>(dlsym(library, "app_indicator_new_with_path"));
      found.set_status = reinterpret_cast<decltype(set_status)>(dlsym(library, "app_indicator_set_status"));
      found.set_menu = reinterpret_cast<decltype(set_menu)>(dlsym(library, "app_indicator_set_menu"));
      found.set_title = reinterpret_cast<decltype(set_title)>(dlsym(library, "app_indicator_set_title"));
      found.set_activate_target = reinterpret_cast<decltype(set_activate_target)>(
          dlsym(library, "app_indicator_set_secondary_activate_target"));
      return found;
    }();
    // One missing function counts the same as a missing library, so callers can use all five
    // pointers without testing them.
    const bool complete =
        api.new_with_path && api.set_status && api.set_menu && api.set_title && api.set_activate_target;
    return complete ? &api : nullptr;
  }
};

// cairo_arc draws a line from the current point to the start of its arc, so the four corners alone
// give the sides. With x1 = 50, y0 = 10 and radius 8 the first arc is centred on (42, 18) and runs
// from (42, 10) to (50, 18). The new sub-path prevents a line from an earlier point.
void rounded_rectangle(cairo_t* cr, double x0, double y0, double x1, double y1, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - radius, y0 + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x0 + radius, y1 - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + radius, y0 + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The signal keeps the action pointer itself, so the function must outlive the item, stay at its
// address and not be empty when the item is activated.
GtkWidget* menu_item(GtkWidget* menu, const char* label, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate",
                   G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
                   action);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

void write_drawn_icon(const fs::path& file) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 64);
  cairo_t* cr = cairo_create(surface);
  const double red[] = {0xd6 / 255.0, 0x09 / 255.0, 0x16 / 255.0};
  cairo_set_source_rgb(cr, red[0], red[1], red[2]);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  rounded_rectangle(cr, 14, 10, 50, 56, 8);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, red[0], red[1], red[2]);
  cairo_set_line_width(cr, 4);
  for (const double y : {24.0, 34.0, 44.0}) {
    cairo_move_to(cr, 24, y);
    cairo_line_to(cr, 40, y);
  }
  // Each move_to began a separate sub-path, so one stroke draws all three lines; at width 4 the
  // first covers y from 22 to 26.
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, file.c_str());
  cairo_surface_destroy(surface);
}

struct Tray::Impl {
  TrayActions actions;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  fs::path icon_folder;
  const IndicatorApi* api = nullptr;
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  stop();
}

std::unique_ptr<Tray> Tray::start(const std::vector<fs::path>& icon_candidates, TrayActions actions) {
  const IndicatorApi* api = IndicatorApi::load();
  if (!api) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->api = api;
  // The actions must be in their final place before the menu is built, since the items take the
  // addresses of these members.
  impl->actions = std::move(actions);

  // The tray host finds the icon by name in a folder of its own: the icon file copied there as
  // kelmar-sorter.png, or the drawn icon when there is none.
  gchar* folder = g_dir_make_tmp("kelmar-sorter-tray-XXXXXX", nullptr);
  if (folder) {
    impl->icon_folder = folder;
    g_free(folder);
    const fs::path icon = impl->icon_folder / (std::string(ICON_NAME) + ".png");
    std::error_code ec;
    bool copied = false;
    for (const fs::path& candidate : icon_candidates) {
      if (fs::is_regular_file(candidate, ec)) {
        copied = fs::copy_file(candidate, icon, fs::copy_options::overwrite_existing, ec);
        // Only the first regular file is tried: if its copy fails, copied stays false and the
        // drawn icon is used, not a later candidate.
        break;
      }
    }
    if (!copied) write_drawn_icon(icon);
  }

  impl->indicator = api->new_with_path("kelmar-sorter", ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                       impl->icon_folder.c_str());
  api->set_title(impl->indicator, "Kelmar");
  impl->menu = gtk_menu_new();
  GtkWidget* open = menu_item(impl->menu, "打开窗口", &impl->actions.show_window);
  menu_item(impl->menu, "立即预缓存款式图", &impl->actions.precache_now);
  menu_item(impl->menu, "退出软件", &impl->actions.quit);
  gtk_widget_show_all(impl->menu);
  api->set_menu(impl->indicator, GTK_MENU(impl->menu));
  // The icon's own activation (a middle click on most hosts) opens the window.
  api->set_activate_target(impl->indicator, open);
  // An indicator begins passive, so the icon appears only now that its title and menu are set.
  api->set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

bool Tray::connected() const {
  if (!impl_->indicator) return false;
  // GObject writes a full gboolean, which is an int, so a C++ bool would be too small here.
  gboolean connected = FALSE;
  g_object_get(impl_->indicator, "connected", &connected, nullptr);
  return connected;
}

void Tray::stop() {
  if (!impl_->indicator) return;
  impl_->api->set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(impl_->indicator);
  // The null pointer marks the tray as stopped: a second stop() returns at once and connected()
  // answers false.
  impl_->indicator = nullptr;
  std::error_code ec;
  // The error code form does not throw for a file system error, which matters because the
  // destructor comes through here. The path is empty when no temporary folder could be made.
  if (!impl_->icon_folder.empty()) fs::remove_all(impl_->icon_folder, ec);
}

}  // namespace kelmar_sorter
