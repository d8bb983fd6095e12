/*
 * Shows a modal warning on behalf of another thread: the dialog is built in a task posted to the
 * desktop thread, while the caller sleeps on a future that onResponse() fulfils.
 */
#include "ui/message_box_gtk.h"

#include <gtk/gtk.h>

#include <future>

#include "ui/desktop.h"
#include "ui/utf8_text.h"

namespace ui {

namespace {

// Disconnects first, so that a second response cannot reach the promise, which accepts one value.
// The value is set last because it lets the caller return, and the promise goes with the caller's
// frame.
void onResponse(GtkDialog* dialog, gint /*response*/, gpointer data) {
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  static_cast<std::promise<void>*>(data)->set_value();
}

}  // namespace

bool showDesktopMessageBox(const std::string& text, const std::string& title) {
  Desktop* const desktop = Desktop::open();
  if (desktop == nullptr) return false;
  const std::string safeTitle = validUtf8(title);
  const std::string safeText = validUtf8(text);
  std::promise<void> dismissed;
  std::future<void> done = dismissed.get_future();
  // Capturing by reference works because the caller stays in done.wait() until the dialog is
  // answered.
  desktop->post([&] {
    GtkWindow* const parent = desktop->dialogParent();
    // The texts are passed as arguments to "%s", so a percent sign in them is shown as it is.
    GtkWidget* const dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                     GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", safeTitle.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", safeText.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), safeTitle.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Closing the dialog from the window manager answers it as "OK" does.
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), &dismissed);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  // On the desktop thread itself this would wait forever: the dialog needs that thread's main
  // loop.
  done.wait();
  return true;
}

}  // namespace ui
