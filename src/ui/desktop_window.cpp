#include "ui/desktop_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>

#include "ui/desktop.h"
#include "ui/transfer_figures.h"
#include "ui/utf8_text.h"

namespace ui {

namespace {

constexpr int windowWidth = 480;
constexpr unsigned borderWidth = 18;
constexpr int rowSpacing = 10;
// Changes are drawn at most once per frame of a 60 Hz screen.
constexpr unsigned frameMilliseconds = 16;
constexpr unsigned pulseMilliseconds = 100;

enum class Backend { Undecided, Desktop, Terminal };

struct State {
  std::string title;
  std::string status;
  std::string figures;
  double progress = 0;
  bool indeterminate = false;
  bool shown = false;
  bool cancellable = false;  // a cancel handler is set
  bool cancelling = false;   // and was called
};

constexpr const char* cancellingText = "Cancelling...";

GtkWidget* makeLabel(bool bold) {
  GtkWidget* const label = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  // The label asks for no width of its own: a long text is shortened, never widens the window.
  gtk_label_set_width_chars(GTK_LABEL(label), 1);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
  if (bold) {
    PangoAttrList* const attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    // The label holds its own reference by now; this one is ours to drop.
    pango_attr_list_unref(attributes);
  }
  return label;
}

}  // namespace

struct DesktopWindow::Shared : std::enable_shared_from_this<DesktopWindow::Shared> {
  explicit Shared(std::string title) : windowTitle(std::move(title)) {}

  // Applies `change` to the recorded state. True when the terminal form is to be told too.
  template <class Change>
  bool record(Change change) {
    std::lock_guard lock(mutex);
    change(state);
    // Undecided counts as terminal here: if no desktop opens, the terminal form already has the
    // title and the status.
    if (backend != Backend::Desktop) return true;
    // One flush serves the changes made before it runs: of 50 reports within 16 ms, the first
    // schedules the task and the other 49 just change the state.
    if (!flushPending) {
      flushPending = true;
      desktop->postAfter(frameMilliseconds, [self = shared_from_this()] { self->flush(); });
    }
    return false;
  }

  // The handler, once: the state shows that the update is being cancelled. Any thread.
  std::function<void()> takeCancel() {
    std::function<void()> handler;
    record([&](State& s) {
      if (!s.cancellable || s.cancelling) return;
      s.cancelling = true;
      s.status = cancellingText;
      endFigures(s);
      handler = cancel;
    });
    return handler;
  }

  // Desktop thread: Cancel, or the window's close button. The window stays until the update
  // ends (an update stopped halfway is repaired by the next run, but the player would not
  // know to start one); without a handler the close button does nothing.
  static void onCancel(GtkWidget* /*widget*/, gpointer data) {
    if (auto handler = static_cast<Shared*>(data)->takeCancel()) handler();
  }
  static gboolean onDelete(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
    onCancel(widget, data);
    return TRUE;
  }
  static gboolean onKey(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    onCancel(widget, data);
    return TRUE;
  }

  // A new title or status ends the figures of a download. Under the mutex.
  void endFigures(State& s) {
    meter.reset();
    s.figures.clear();
  }

  // Desktop thread: brings the screen to the recorded state.
  void flush() {
    State wanted;
    {
      std::lock_guard lock(mutex);
      wanted = state;
      flushPending = false;
    }
    if (!wanted.shown) {
      destroyView();
      return;
    }
    if (view.window == nullptr) createView();
    if (wanted.title != view.drawn.title) gtk_label_set_text(GTK_LABEL(view.headline), validUtf8(wanted.title).c_str());
    if (wanted.status != view.drawn.status)
      gtk_label_set_text(GTK_LABEL(view.status), validUtf8(wanted.status).c_str());
    if (wanted.figures != view.drawn.figures) gtk_label_set_text(GTK_LABEL(view.figures), wanted.figures.c_str());
    if (wanted.cancellable != view.drawn.cancellable) {
      gtk_widget_set_visible(view.cancel, wanted.cancellable);
      gtk_window_set_deletable(GTK_WINDOW(view.window), wanted.cancellable);
      // Return answers Cancel, as Escape does.
      if (wanted.cancellable) {
        gtk_widget_grab_default(view.cancel);
        gtk_widget_grab_focus(view.cancel);
      }
    }
    if (wanted.cancelling != view.drawn.cancelling) gtk_widget_set_sensitive(view.cancel, !wanted.cancelling);
    if (wanted.indeterminate && !view.drawn.indeterminate) {
      pulse(++view.pulses);
    } else if (!wanted.indeterminate && (view.drawn.indeterminate || wanted.progress != view.drawn.progress)) {
      ++view.pulses;  // ends the pulsing
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(view.bar), wanted.progress / 100.0);
    }
    view.drawn = std::move(wanted);
  }

  // Schedules itself again every 100 ms until its number is out of date. Without the number,
  // pulsing that is ended and restarted within 100 ms would leave the old chain running beside the
  // new one, and the bar would move twice as fast.
  void pulse(unsigned series) {
    if (view.window == nullptr || series != view.pulses) return;
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(view.bar));
    desktop->postAfter(pulseMilliseconds, [self = shared_from_this(), series] { self->pulse(series); });
  }

  void createView() {
    GtkWidget* const window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), validUtf8(windowTitle).c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_widget_set_size_request(window, windowWidth, -1);
    gtk_container_set_border_width(GTK_CONTAINER(window), borderWidth);
    // The widgets go with the window; the view never outlives this object.
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), this);

    GtkWidget* const rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, rowSpacing);
    view.headline = makeLabel(true);
    view.status = makeLabel(false);
    view.bar = gtk_progress_bar_new();
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(view.bar), 0.05);
    view.figures = makeLabel(false);
    for (GtkWidget* row : {view.headline, view.status, view.bar, view.figures}) {
      gtk_box_pack_start(GTK_BOX(rows), row, FALSE, FALSE, 0);
    }
    GtkWidget* const buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    view.cancel = gtk_button_new_with_mnemonic("_Cancel");
    g_signal_connect(view.cancel, "clicked", G_CALLBACK(onCancel), this);
    gtk_container_add(GTK_CONTAINER(buttons), view.cancel);
    gtk_box_pack_start(GTK_BOX(rows), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), rows);
    gtk_widget_show_all(window);
    gtk_widget_set_can_default(view.cancel, TRUE);
    gtk_widget_set_visible(view.cancel, FALSE);
    view.window = window;
    view.drawn = State{};
    desktop->setDialogParent(GTK_WINDOW(window));
  }

  void destroyView() {
    if (view.window == nullptr) return;
    // Another window may have registered itself since, so the entry is cleared if it is still
    // ours, and before the widget it points to is destroyed.
    if (desktop->dialogParent() == GTK_WINDOW(view.window)) desktop->setDialogParent(nullptr);
    gtk_widget_destroy(view.window);
    view.window = nullptr;
    // A pulse still scheduled then finds its number outdated, even if a new window is up by that
    // time.
    ++view.pulses;
  }

  const std::string windowTitle;

  std::mutex mutex;
  Backend backend = Backend::Undecided;
  Desktop* desktop = nullptr;
  State state;
  TransferMeter meter;  // makes state.figures
  bool flushPending = false;
  std::function<void()> cancel;  // the handler, while state.cancellable

  // The widgets, touched on the desktop thread only.
  struct View {
    GtkWidget* window = nullptr;
    GtkWidget* headline = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* figures = nullptr;
    GtkWidget* cancel = nullptr;
    State drawn;
    unsigned pulses = 0;  // the current pulsing series; a new number stops the old one
  } view;
};

DesktopWindow::DesktopWindow(std::string windowTitle, std::FILE* terminal)
    : shared_(std::make_shared<Shared>(std::move(windowTitle))), terminal_(terminal) {}

DesktopWindow::~DesktopWindow() { close(); }

void DesktopWindow::show() {
  bool undecided = false;
  {
    std::lock_guard lock(shared_->mutex);
    // Read here and acted on after unlocking: opening the desktop can last until its timeout, and
    // reports from other threads would block on the mutex all that time.
    undecided = shared_->backend == Backend::Undecided;
  }
  // Only the driver's thread shows the window, so no other thread decides meanwhile.
  Desktop* const desktop = undecided ? Desktop::open() : nullptr;
  bool toTerminal = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (undecided) {
      shared_->desktop = desktop;
      shared_->backend = desktop != nullptr ? Backend::Desktop : Backend::Terminal;
    }
    shared_->state.shown = true;
    toTerminal = shared_->backend == Backend::Terminal;
    if (!toTerminal) {
      // This flush is posted without the frame's delay, and the flag keeps record() from
      // scheduling another meanwhile. If a delayed one is already under way, whichever runs second
      // finds nothing left to change.
      shared_->flushPending = true;
      shared_->desktop->post([self = shared_] { self->flush(); });
    }
  }
  if (toTerminal) terminal_.show();
}

void DesktopWindow::close() {
  bool onDesktop = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->state.shown = false;
    onDesktop = shared_->backend == Backend::Desktop;
  }
  // Waited for without the mutex, because flush() takes it and the two threads would block each
  // other. A repeated close(), such as the destructor's, finds no window and changes nothing.
  if (onDesktop) shared_->desktop->runAndWait([self = shared_] { self->flush(); });
  terminal_.close();
}

void DesktopWindow::setProgress(double percent) {
  percent = percent >= 0 ? std::min(percent, 100.0) : 0.0;  // NaN too
  if (shared_->record([percent](State& s) { s.progress = percent; })) terminal_.setProgress(percent);
}

void DesktopWindow::setIndeterminate(bool indeterminate) {
  if (shared_->record([indeterminate](State& s) { s.indeterminate = indeterminate; })) {
    terminal_.setIndeterminate(indeterminate);
  }
}

void DesktopWindow::setTitle(std::string title) {
  if (shared_->record([this, &title](State& s) {
        // Copied rather than moved, since the terminal form may still need the text below.
        s.title = title;
        shared_->endFigures(s);
      })) {
    terminal_.setTitle(std::move(title));
  }
}

void DesktopWindow::setStatus(std::string status) {
  if (shared_->record([this, &status](State& s) {
        s.status = status;
        shared_->endFigures(s);
      })) {
    terminal_.setStatus(std::move(status));
  }
}

void DesktopWindow::setCancelHandler(std::function<void()> cancel) {
  shared_->record([this, &cancel](State& s) {
    s.cancellable = cancel != nullptr;
    s.cancelling = false;
    shared_->cancel = std::move(cancel);
  });
}

void DesktopWindow::requestCancel() {
  const std::function<void()> handler = shared_->takeCancel();
  if (!handler) return;
  bool toTerminal = false;
  {
    std::lock_guard lock(shared_->mutex);
    toTerminal = shared_->backend != Backend::Desktop;
  }
  if (toTerminal) terminal_.setStatus(cancellingText);
  handler();
}

void DesktopWindow::setTransferred(std::int64_t done, std::int64_t total) {
  const auto now = TransferMeter::Clock::now();
  if (shared_->record([this, done, total, now](State& s) {
        // No text means that none is due yet; the figures shown before stay.
        if (auto text = shared_->meter.update(done, total, now)) s.figures = std::move(*text);
      })) {
    terminal_.setTransferred(done, total);
  }
}

}  // namespace ui
