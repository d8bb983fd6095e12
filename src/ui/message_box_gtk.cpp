/*
 * Turns a message text into a modal GTK dialog and blocks the caller until it is answered.
 * showDesktopMessageBox() makes the texts valid UTF-8 and posts one task to the desktop, which has
 * the text split, builds the dialog and presents it. The response handler then destroys the dialog
 * and fulfils a promise that lives on the waiting caller's stack, which ends the wait.
 */
#include "ui/message_box_gtk.h"

#include <gtk/gtk.h>

#include <future>

#include "ui/desktop.h"
#include "ui/utf8_text.h"

namespace ui {

namespace {

constexpr int maxWidthChars = 56;
constexpr int spacing = 12;

// Disconnects itself first, because a second response would set the promise twice, which throws.
// set_value() comes last: it lets the waiting caller return, and `data` points into that caller's
// frame, so nothing may use it afterwards.
void onResponse(GtkDialog* dialog, gint /*response*/, gpointer data) {
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  static_cast<std::promise<void>*>(data)->set_value();
}

GtkWidget* paragraph(const std::string& text, bool headline) {
  GtkWidget* const label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), maxWidthChars);
  // Body text asks for at least 28 characters (56 / 2), so a short one does not make a cramped
  // column; a headline sets no such minimum.
  gtk_label_set_width_chars(GTK_LABEL(label), headline ? 0 : maxWidthChars / 2);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_widget_set_can_focus(label, FALSE);  // "OK" keeps the keyboard; the mouse still selects
  if (headline) {
    PangoAttrList* const attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_attr_list_insert(attributes, pango_attr_scale_new(1.2));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    // The label holds its own reference to the list, so only ours is dropped; the attributes
    // belong to the list since their insertion.
    pango_attr_list_unref(attributes);
  }
  return label;
}

GtkWidget* helpLink(const std::string& url) {
  GtkWidget* const label = gtk_label_new(nullptr);
  // Escaping keeps an "&" in the address from breaking the markup, which GTK would then refuse to
  // show.
  gchar* const markup = g_markup_printf_escaped("Help: <a href=\"%s\">%s</a>", url.c_str(), url.c_str());
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);  // and reached with Tab, to be opened with Return
  return label;
}

GtkWidget* makeDialog(GtkWindow* parent, const std::string& text, const std::string& title,
                      brelin::platform::MessageLevel level) {
  GtkWidget* const dialog = gtk_dialog_new_with_buttons(
      title.c_str(), parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_OK",
      GTK_RESPONSE_OK, nullptr);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
  GtkWidget* const area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(area), spacing);

  GtkWidget* const row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing);
  const bool error = level == brelin::platform::MessageLevel::Error;
  GtkWidget* const icon = gtk_image_new_from_icon_name(error ? "dialog-error" : "dialog-warning", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);

  GtkWidget* const column = gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing);
  const MessageParts parts = splitMessage(text);
  gtk_box_pack_start(GTK_BOX(column), paragraph(parts.headline, true), FALSE, FALSE, 0);
  if (!parts.body.empty()) gtk_box_pack_start(GTK_BOX(column), paragraph(parts.body, false), FALSE, FALSE, 0);
  if (!parts.helpUrl.empty()) gtk_box_pack_start(GTK_BOX(column), helpLink(parts.helpUrl), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(area), row, TRUE, TRUE, 0);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return dialog;
}

}  // namespace

// "A", "B" and "Help: " with a web address, parted by blank lines, give headline "A", body "B" and
// the address as helpUrl. Without a blank line the whole text is the headline and the rest stays
// empty.
MessageParts splitMessage(const std::string& text) {
  MessageParts parts;
  const std::size_t end = text.find("\n\n");
  parts.headline = text.substr(0, end);
  if (end == std::string::npos) return parts;
  parts.body = text.substr(end + 2);
  const std::size_t last = parts.body.rfind("\n\n");
  const std::string tail = last == std::string::npos ? parts.body : parts.body.substr(last + 2);
  const std::string help = "Help: ";
  // substr() throws when it starts past the end, so a tail shorter than "Help: " is clamped and
  // gives an empty url.
  const std::string url = tail.substr(std::min(tail.size(), help.size()));
  // Only a web address becomes a link; its text is shown as it is.
  const bool web = url.starts_with("https://") || url.starts_with("http://");
  // Whitespace, quotes or angle brackets in the address, a second line for example, leave the
  // paragraph in the body as plain text.
  if (tail.starts_with(help) && web && url.find_first_of(" \t\n\"<>") == std::string::npos) {
    parts.helpUrl = url;
    // `last` counts within the body, so this drops the help paragraph together with the blank line
    // before it; a body that was only the help line becomes empty.
    parts.body.resize(last == std::string::npos ? 0 : last);
  }
  return parts;
}

bool showDesktopMessageBox(const std::string& text, const std::string& title, brelin::platform::MessageLevel level) {
  Desktop* const desktop = Desktop::open();
  if (desktop == nullptr) return false;
  const std::string safeTitle = validUtf8(title);
  const std::string safeText = validUtf8(text);
  std::promise<void> dismissed;
  std::future<void> done = dismissed.get_future();
  // Capturing by reference holds only because done.wait() keeps this frame alive until the
  // response.
  desktop->post([&] {
    GtkWindow* const parent = desktop->dialogParent();
    GtkWidget* const dialog = makeDialog(parent, safeText, safeTitle, level);
    gtk_window_set_position(GTK_WINDOW(dialog), parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Closing the dialog from the window manager answers it as "OK" does.
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), &dismissed);
    gtk_widget_show_all(dialog);
    // The help link can take the focus too, so "OK" is given it explicitly once the widgets are
    // shown.
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
    gtk_window_present(GTK_WINDOW(dialog));
  });
  // Must not run on the desktop thread: that thread has to build the dialog and deliver the
  // response awaited here.
  done.wait();
  return true;
}

}  // namespace ui
