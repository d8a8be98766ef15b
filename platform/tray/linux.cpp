/*
 * Implements the tray with an AppIndicator that owns a GTK menu. Create initialises GTK, builds
 * the menu with a disabled title item first and marks the indicator active. SetIcon saves each
 * picture as a PNG in the folder and points the indicator at it by name. Click handlers are
 * heap-held functions kept in items_. After Quit releases the indicator, every method checks
 * indicator_ and does nothing.
 */
#include "platform/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

namespace mirlot::platform::tray {
namespace {

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(AppIndicator* indicator, GtkWidget* menu, GtkWidget* title, std::string folder)
      : indicator_(indicator), menu_(menu), title_(title), folder_(std::move(folder)) {}
  ~IndicatorTray() override {
    Quit();
    // Handlers are freed only here, after Quit, never when the indicator goes.
    for (auto* item : items_) delete item;
  }

  Error SetIcon(const std::string& name, const Icon& icon) override {
    if (!indicator_) return {};
    // The byte count must match exactly; a 16 x 16 icon needs 16 * 16 * 4 = 1024 bytes. This keeps
    // the pixbuf from reading past the vector.
    if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4) {
      return Error("invalid icon");
    }
    // The pixbuf wraps icon.rgba without copying and has no destroy function. It is therefore
    // released at the unref below, while `icon` is still alive.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    // One file per name: setting the same name again overwrites its PNG.
    const std::string file = (std::filesystem::path(folder_) / (name + ".png")).string();
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      Error e(error ? error->message : "cannot save icon");
      if (error) g_error_free(error);
      return e;
    }
    app_indicator_set_icon_theme_path(indicator_, folder_.c_str());
    // The name serves both as the icon looked up in the theme path set above and as its
    // description.
    app_indicator_set_icon_full(indicator_, name.c_str(), name.c_str());
    return {};
  }

  void SetTooltip(const std::string& text) override {
    if (!indicator_) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(title_), text.c_str());
    app_indicator_set_title(indicator_, text.c_str());
  }

  void AddItem(const std::string& label, const std::string& tooltip, std::function<void()> on_click) override {
    if (!indicator_) return;
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_tooltip_text(item, tooltip.c_str());
    // GLib passes a raw pointer to the handler, so the function lives on the heap and items_ owns
    // it.
    auto* fn = new std::function<void()>(std::move(on_click));
    items_.push_back(fn);
    // The unary + turns the capture-free lambda into a plain function pointer that G_CALLBACK
    // accepts.
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       (*static_cast<std::function<void()>*>(data))();
                     }),
                     fn);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
  }

  void AddSeparator() override {
    if (!indicator_) return;
    GtkWidget* item = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
  }

  void Quit() override {
    if (!indicator_) return;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    // The menu was sunk by the indicator and went with it; the callbacks stay
    // until the object goes, as a menu click may still be on its way.
  }

  bool Quitted() const override { return indicator_ == nullptr; }

 private:
  AppIndicator* indicator_;
  GtkWidget* menu_;
  GtkWidget* title_;
  std::string folder_;
  std::vector<std::function<void()>*> items_;
};

}  // namespace

Result<std::unique_ptr<Tray>> Tray::Create(const std::string& id, const std::string& icon_folder) {
  // gtk_init_check reports a missing display as false instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open display");
  AppIndicator* indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return Error("cannot create tray indicator");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* title = gtk_menu_item_new_with_label(id.c_str());
  // Made insensitive so the first item only shows the title and status and cannot be clicked.
  gtk_widget_set_sensitive(title, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), title);
  gtk_widget_show(title);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The menu and title belong to the indicator from here on; the tray keeps raw pointers to them.
  return std::unique_ptr<Tray>(new IndicatorTray(indicator, menu, title, icon_folder));
}

}  // namespace mirlot::platform::tray
