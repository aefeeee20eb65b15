// The dialog layer over GTK 3. Windows live in a handle registry so that a
// handle held by another thread (the scan job's log sink) can be checked and
// dropped safely after its dialog is gone. Controls sit at fixed positions
// computed from the template's dialog units.
#include "win32ui.h"

#include "access.h"

#include <gtk/gtk.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Window {
  HWND handle = nullptr;
  HWND parent = nullptr;  // the dialog of a control; null for a dialog
  bool isDialog = false;
  int id = -1;
  DlgItemKind kind = DLG_LTEXT;
  UINT style = 0;
  GtkWidget* widget = nullptr;  // dialog: the toplevel; control: the control itself
  GtkWidget* outer = nullptr;   // what sits in the dialog (a list box's scroller)
  GtkListStore* store = nullptr;
  DLGPROC proc = nullptr;
  std::vector<HWND> children;   // template order
  gulong clickedHandler = 0;
};

struct PendingSend {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  std::atomic<bool> done{false};  // written under g_lock; read by a spinning sender without it
  bool taken = false;             // being delivered (g_lock)
};

// g_lock guards the registry, the posted queue and the pending sends. Window
// objects are created and deleted on the GUI thread only.
std::mutex g_lock;
std::condition_variable g_sendDone;
std::map<HWND, std::unique_ptr<Window>> g_windows;
std::vector<HWND> g_dialogs;  // creation order
uintptr_t g_nextHandle = 0x10;
std::deque<MSG> g_queue;
std::vector<std::shared_ptr<PendingSend>> g_pending;
std::thread::id g_guiThread;
std::atomic<bool> g_started{false};
UiPromptHook g_hook;

// The running timers by window and id, with their GLib sources. GUI thread
// only.
struct TimerKey {
  HWND hwnd;
  UINT_PTR id;
  bool operator<(const TimerKey& o) const { return hwnd != o.hwnd ? hwnd < o.hwnd : id < o.id; }
};
std::map<TimerKey, guint> g_timers;

const char kHandleKey[] = "win32ui-hwnd";

Window* FindLocked(HWND h) {
  auto it = g_windows.find(h);
  return it == g_windows.end() ? nullptr : it->second.get();
}

Window* Find(HWND h) {
  std::lock_guard<std::mutex> lk(g_lock);
  return FindLocked(h);
}

bool OnGuiThread() { return g_started && std::this_thread::get_id() == g_guiThread; }

HWND HandleOfWidget(GtkWidget* w) {
  for (; w; w = gtk_widget_get_parent(w)) {
    gpointer h = g_object_get_data(G_OBJECT(w), kHandleKey);
    if (h) return static_cast<HWND>(h);
  }
  return nullptr;
}

GtkWindow* ToplevelOf(HWND h) {
  Window* w = Find(h);
  if (!w) return nullptr;
  if (!w->isDialog) w = Find(w->parent);
  return w ? GTK_WINDOW(w->widget) : nullptr;
}

bool IsPushButton(const Window* w) {
  return w && !w->isDialog && (w->kind == DLG_PUSHBUTTON || w->kind == DLG_DEFPUSHBUTTON);
}

// Dialog units scale with the font: a horizontal unit is a quarter of the
// average width of the Latin letters, a vertical unit an eighth of the line
// height, both in pixels.
void DialogBaseUnits(GtkWidget* toplevel, const char* fontSpec, int* baseX, int* baseY) {
  PangoFontDescription* fd = pango_font_description_from_string(fontSpec);
  PangoLayout* layout = gtk_widget_create_pango_layout(toplevel, nullptr);
  pango_layout_set_font_description(layout, fd);
  pango_layout_set_text(layout, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  pango_font_description_free(fd);
  *baseX = std::max(1, (w / 26 + 1) / 2);
  *baseY = std::max(1, h);
}

// The template's font as drawn here: the classic dialog face maps to the
// desktop's sans face. Units and the style sheet both use it, so controls are
// measured in the font they are drawn in.
std::string FontFace(const DlgTemplate* t) {
  std::string face = t->fontFace ? t->fontFace : "";
  if (face.empty() || face == "MS Shell Dlg" || face == "MS Shell Dlg 2") face = "Sans";
  return face;
}

// The desktop's default font size in points (10 when it cannot be read).
int DesktopFontPoints() {
  int points = 10;
  gchar* name = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-font-name", &name, nullptr);
  if (name) {
    PangoFontDescription* fd = pango_font_description_from_string(name);
    int size = pango_font_description_get_size(fd);
    if (size > 0 && !pango_font_description_get_size_is_absolute(fd)) points = (size + PANGO_SCALE / 2) / PANGO_SCALE;
    pango_font_description_free(fd);
    g_free(name);
  }
  return points;
}

// The template's size is for a desktop of 10-point text; a user who chose
// larger text gets the dialog's text larger in the same proportion (never
// smaller than the template says).
int FontPoints(const DlgTemplate* t) {
  int points = t->pointSize > 0 ? t->pointSize : 8;
  int desktop = DesktopFontPoints();
  return desktop > 10 ? (points * desktop + 5) / 10 : points;
}

std::string FontSpec(const DlgTemplate* t) { return FontFace(t) + " " + std::to_string(FontPoints(t)); }

// The classic controls are much tighter than the toolkit's defaults; without
// this the template's 12-unit edits and 14-unit buttons would clip their text.
// One style class per font, so dialogs with different fonts do not mix.
const char kReadOnlyClass[] = "win32-read-only";

std::string DialogStyleClass(const DlgTemplate* t) {
  static std::map<std::string, std::string> classes;
  std::string face = FontFace(t);
  int pt = FontPoints(t);
  std::string key = face + "/" + std::to_string(pt);
  auto it = classes.find(key);
  if (it != classes.end()) return it->second;
  std::string cls = "win32-dialog-" + std::to_string(classes.size());
  std::string css =
      "." + cls + ", ." + cls + " * { font-family: \"" + face + "\"; font-size: " + std::to_string(pt) + "pt; }\n"
      "." + cls + " button { min-height: 0; min-width: 0; padding: 0 4px; }\n"
      "." + cls + " entry { min-height: 0; padding: 0 3px; }\n"
      // A read-only edit has the dialog's face, not an input's white, so it
      // does not invite typing. GTK 3 marks a non-editable entry with no
      // class of its own; the layer sets one.
      "." + cls + " entry." + kReadOnlyClass + " { background-color: @theme_bg_color; background-image: none; }\n"

      "." + cls + " checkbutton { padding: 0; }\n"
      "." + cls + " checkbutton check { min-width: 12px; min-height: 12px; margin: 0 4px 0 0; }\n"
      "." + cls + " treeview { padding: 0; }\n";
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(p);
  classes[key] = cls;
  return cls;
}

LRESULT Deliver(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

void OnButtonClicked(GtkButton* button, gpointer) {
  HWND h = HandleOfWidget(GTK_WIDGET(button));
  Window* w = Find(h);
  if (!w || !w->parent) return;
  Deliver(w->parent, WM_COMMAND, MAKEWPARAM(w->id, BN_CLICKED), reinterpret_cast<LPARAM>(h));
}

gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer) {
  Deliver(HandleOfWidget(widget), WM_CLOSE, 0, 0);
  return TRUE;  // the procedure decides whether the window goes
}

// Keys the dialog manager handles are queued like any keyboard message, so
// the program's loop hands them to IsDialogMessage; the rest stay with GTK.
gboolean OnKeyPress(GtkWidget* widget, GdkEventKey* ev, gpointer) {
  WPARAM vk;
  switch (ev->keyval) {
    case GDK_KEY_Tab: case GDK_KEY_KP_Tab: case GDK_KEY_ISO_Left_Tab: vk = VK_TAB; break;
    case GDK_KEY_Return: case GDK_KEY_KP_Enter: case GDK_KEY_ISO_Enter: vk = VK_RETURN; break;
    case GDK_KEY_Escape: vk = VK_ESCAPE; break;
    default: return FALSE;
  }
  LPARAM flags = ((ev->state & GDK_SHIFT_MASK) || ev->keyval == GDK_KEY_ISO_Left_Tab) ? KF_SHIFTDOWN : LPARAM{0};
  HWND target = HandleOfWidget(gtk_window_get_focus(GTK_WINDOW(widget)));
  if (!target) target = HandleOfWidget(widget);
  PostMessage(target, WM_KEYDOWN, vk, flags);
  return TRUE;
}

// The whole line as a tooltip, for a line the list shows cut.
gboolean OnListTooltip(GtkWidget* widget, gint x, gint y, gboolean keyboard, GtkTooltip* tip, gpointer) {
  GtkTreeView* view = GTK_TREE_VIEW(widget);
  GtkTreeModel* model = nullptr;
  GtkTreePath* path = nullptr;
  GtkTreeIter iter;
  if (!gtk_tree_view_get_tooltip_context(view, &x, &y, keyboard, &model, &path, &iter)) return FALSE;
  gchar* text = nullptr;
  gtk_tree_model_get(model, &iter, 0, &text, -1);
  bool cut = false;
  if (text && *text) {
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, text);
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    GdkRectangle cell;
    gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, 0), &cell);
    GList* renderers = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(gtk_tree_view_get_column(view, 0)));
    int xpad = 0;
    if (renderers) gtk_cell_renderer_get_padding(GTK_CELL_RENDERER(renderers->data), &xpad, nullptr);
    g_list_free(renderers);
    cut = width + 2 * xpad > cell.width;
  }
  if (cut) {
    gtk_tooltip_set_text(tip, text);
    gtk_tree_view_set_tooltip_row(view, tip, path);
  }
  g_free(text);
  gtk_tree_path_free(path);
  return cut;
}

GtkWidget* MakeControl(Window* w, const DlgItem& it, GtkWidget** outer) {
  GtkWidget* c = nullptr;
  const char* text = it.text ? it.text : "";
  *outer = nullptr;
  switch (it.kind) {
    case DLG_DEFPUSHBUTTON:
    case DLG_PUSHBUTTON:
      c = gtk_button_new_with_label(text);
      gtk_widget_set_focus_on_click(c, TRUE);
      break;
    case DLG_AUTOCHECKBOX:
      c = gtk_check_button_new_with_label(text);
      break;
    case DLG_GROUPBOX:
      c = gtk_frame_new(text);
      gtk_frame_set_shadow_type(GTK_FRAME(c), GTK_SHADOW_ETCHED_IN);
      gtk_widget_set_can_focus(c, FALSE);
      break;
    case DLG_LTEXT:
    case DLG_RTEXT:
      c = gtk_label_new(text);
      gtk_label_set_xalign(GTK_LABEL(c), it.kind == DLG_RTEXT ? 1.0f : 0.0f);
      gtk_label_set_yalign(GTK_LABEL(c), 0.0f);
      if (it.kind == DLG_LTEXT) {
        // Wrapped at the width the template gives it (four dialog units to
        // a character), not at the width of the whole text nor of a word:
        // its height is measured at its narrowest width.
        gtk_label_set_line_wrap(GTK_LABEL(c), TRUE);
        gtk_label_set_width_chars(GTK_LABEL(c), it.cx / 4);
        gtk_label_set_max_width_chars(GTK_LABEL(c), it.cx / 4);
      }
      break;
    case DLG_EDIT:
      c = gtk_entry_new();
      gtk_entry_set_width_chars(GTK_ENTRY(c), 1);
      gtk_entry_set_text(GTK_ENTRY(c), text);
      if (it.style & ES_READONLY) {
        gtk_editable_set_editable(GTK_EDITABLE(c), FALSE);
        gtk_style_context_add_class(gtk_widget_get_style_context(c), kReadOnlyClass);
      }
      break;
    case DLG_LISTBOX: {
      w->store = gtk_list_store_new(1, G_TYPE_STRING);
      c = gtk_tree_view_new_with_model(GTK_TREE_MODEL(w->store));
      g_object_unref(w->store);  // the view holds it
      gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(c), FALSE);
      gtk_tree_view_set_enable_search(GTK_TREE_VIEW(c), FALSE);
      GtkCellRenderer* r = gtk_cell_renderer_text_new();
      // A line longer than the list ends in an ellipsis and shows whole in
      // its tooltip.
      g_object_set(r, "ypad", 0, "single-paragraph-mode", TRUE, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
      GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes("", r, "text", 0, nullptr);
      // Rows of one fixed height in a column as wide as the list: appending
      // a line then costs the same at the 50,000th line as at the first,
      // where measuring every row made a long scan log slower and slower.
      gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
      gtk_tree_view_column_set_fixed_width(col, 1);
      gtk_tree_view_column_set_expand(col, TRUE);
      gtk_tree_view_append_column(GTK_TREE_VIEW(c), col);
      gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(c), TRUE);
      gtk_widget_set_has_tooltip(c, TRUE);
      g_signal_connect(c, "query-tooltip", G_CALLBACK(OnListTooltip), nullptr);
      gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(c)), GTK_SELECTION_SINGLE);
      GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
      // No horizontal scroll bar, and long lines must not widen the dialog.
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_EXTERNAL, GTK_POLICY_AUTOMATIC);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(sw), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(sw), c);
      *outer = sw;
      break;
    }
  }
  if (!*outer) *outer = c;
  return c;
}

LRESULT ListBoxMessage(Window* w, UINT msg, WPARAM wParam, LPARAM lParam) {
  GtkTreeModel* model = GTK_TREE_MODEL(w->store);
  int count = gtk_tree_model_iter_n_children(model, nullptr);
  auto nth = [&](WPARAM i, GtkTreeIter* iter) {
    return i < static_cast<WPARAM>(count) && gtk_tree_model_iter_nth_child(model, iter, nullptr, static_cast<int>(i));
  };
  switch (msg) {
    case LB_ADDSTRING: {
      GtkTreeIter iter;
      gtk_list_store_insert_with_values(w->store, &iter, -1, 0, lParam ? reinterpret_cast<const char*>(lParam) : "", -1);
      return count;
    }
    case LB_RESETCONTENT:
      gtk_list_store_clear(w->store);
      return 0;
    case LB_GETCOUNT:
      return count;
    case LB_SETCURSEL: {
      GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(w->widget));
      GtkTreeIter iter;
      if (!nth(wParam, &iter)) {
        gtk_tree_selection_unselect_all(sel);
        return LB_ERR;
      }
      gtk_tree_selection_select_iter(sel, &iter);
      GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
      gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(w->widget), path, nullptr, FALSE, 0, 0);
      gtk_tree_path_free(path);
      return static_cast<LRESULT>(wParam);
    }
    case LB_GETCURSEL: {
      GtkTreeIter iter;
      if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(w->widget)), nullptr, &iter))
        return LB_ERR;
      GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
      LRESULT i = gtk_tree_path_get_indices(path)[0];
      gtk_tree_path_free(path);
      return i;
    }
    case LB_GETTEXT:
    case LB_GETTEXTLEN: {
      GtkTreeIter iter;
      if (!nth(wParam, &iter)) return LB_ERR;
      gchar* s = nullptr;
      gtk_tree_model_get(model, &iter, 0, &s, -1);
      LRESULT len = s ? static_cast<LRESULT>(strlen(s)) : 0;
      if (msg == LB_GETTEXT && lParam) memcpy(reinterpret_cast<char*>(lParam), s ? s : "", static_cast<size_t>(len) + 1);
      g_free(s);
      return len;
    }
  }
  return 0;
}

std::string ControlText(Window* w) {
  const char* s = "";
  switch (w->kind) {
    case DLG_DEFPUSHBUTTON: case DLG_PUSHBUTTON: case DLG_AUTOCHECKBOX:
      s = gtk_button_get_label(GTK_BUTTON(w->widget)); break;
    case DLG_GROUPBOX: s = gtk_frame_get_label(GTK_FRAME(w->widget)); break;
    case DLG_LTEXT: case DLG_RTEXT: s = gtk_label_get_text(GTK_LABEL(w->widget)); break;
    case DLG_EDIT: s = gtk_entry_get_text(GTK_ENTRY(w->widget)); break;
    case DLG_LISTBOX: break;
  }
  return s ? s : "";
}

LRESULT CopyText(const std::string& s, WPARAM size, LPARAM buf) {
  if (!buf || size == 0) return 0;
  size_t n = std::min(s.size(), static_cast<size_t>(size) - 1);
  memcpy(reinterpret_cast<char*>(buf), s.data(), n);
  reinterpret_cast<char*>(buf)[n] = '\0';
  return static_cast<LRESULT>(n);
}

LRESULT ControlMessage(Window* w, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (w->kind == DLG_LISTBOX && msg >= LB_ADDSTRING && msg <= LB_GETCOUNT) return ListBoxMessage(w, msg, wParam, lParam);
  switch (msg) {
    case WM_SETTEXT: {
      const char* s = lParam ? reinterpret_cast<const char*>(lParam) : "";
      switch (w->kind) {
        case DLG_DEFPUSHBUTTON: case DLG_PUSHBUTTON: case DLG_AUTOCHECKBOX:
          gtk_button_set_label(GTK_BUTTON(w->widget), s); break;
        case DLG_GROUPBOX: gtk_frame_set_label(GTK_FRAME(w->widget), s); break;
        case DLG_LTEXT: case DLG_RTEXT: gtk_label_set_text(GTK_LABEL(w->widget), s); break;
        case DLG_EDIT: gtk_entry_set_text(GTK_ENTRY(w->widget), s); break;
        case DLG_LISTBOX: return FALSE;
      }
      return TRUE;
    }
    case WM_GETTEXT: return CopyText(ControlText(w), wParam, lParam);
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(ControlText(w).size());
    case BM_GETCHECK:
      if (w->kind != DLG_AUTOCHECKBOX) return BST_UNCHECKED;
      return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w->widget)) ? BST_CHECKED : BST_UNCHECKED;
    case BM_SETCHECK:
      if (w->kind == DLG_AUTOCHECKBOX) {
        // GTK reports programmatic changes as clicks; the dialog must not hear them.
        g_signal_handler_block(w->widget, w->clickedHandler);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w->widget), wParam == BST_CHECKED);
        g_signal_handler_unblock(w->widget, w->clickedHandler);
      }
      return 0;
    case BM_CLICK:
      if (IsPushButton(w) || w->kind == DLG_AUTOCHECKBOX) {
        if (gtk_widget_is_sensitive(w->widget)) gtk_button_clicked(GTK_BUTTON(w->widget));
      }
      return 0;
  }
  return 0;
}

LRESULT Deliver(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = Find(hwnd);
  if (!w) return 0;
  if (!w->isDialog) return ControlMessage(w, msg, wParam, lParam);
  INT_PTR handled = w->proc ? w->proc(hwnd, msg, wParam, lParam) : FALSE;
  if (handled) return handled;
  w = Find(hwnd);  // the procedure may have destroyed it
  if (!w) return 0;
  switch (msg) {
    case WM_SETTEXT:
      gtk_window_set_title(GTK_WINDOW(w->widget), lParam ? reinterpret_cast<const char*>(lParam) : "");
      return TRUE;
    case WM_GETTEXT: {
      const char* t = gtk_window_get_title(GTK_WINDOW(w->widget));
      return CopyText(t ? t : "", wParam, lParam);
    }
    case WM_GETTEXTLENGTH: {
      const char* t = gtk_window_get_title(GTK_WINDOW(w->widget));
      return t ? static_cast<LRESULT>(strlen(t)) : 0;
    }
  }
  return 0;
}

// How long either side of a cross-thread SendMessage waits actively for the
// other before it sleeps, and how long the GUI thread serves sent messages in
// a row before input and painting get their turn. A thread that sends
// message after message (the scan log: two per line) usually has the next
// one, or its answer, within microseconds; a sleep and a wake-up each time
// cost far more than the message itself.
const auto kSendSpin = std::chrono::microseconds(50);
const auto kSendBurst = std::chrono::milliseconds(8);

// Bumped whenever a message is sent from another thread, so that a spinning
// GUI thread can watch for one without taking g_lock.
std::atomic<unsigned> g_sendSerial{0};

void ServeSend(const std::shared_ptr<PendingSend>& p) {
  LRESULT r = Deliver(p->hwnd, p->msg, p->wParam, p->lParam);
  std::lock_guard<std::mutex> lk(g_lock);
  if (!p->done) {
    p->result = r;
    p->done = true;
  }
  g_pending.erase(std::remove(g_pending.begin(), g_pending.end(), p), g_pending.end());
  g_sendDone.notify_all();
}

// The oldest sent message nobody serves yet, now taken; null when none.
std::shared_ptr<PendingSend> TakePendingLocked() {
  for (auto& p : g_pending)
    if (!p->done && !p->taken) {
      p->taken = true;
      return p;
    }
  return nullptr;
}

gboolean RunPendingSend(gpointer data) {
  auto& first = *static_cast<std::shared_ptr<PendingSend>*>(data);
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (first->done || first->taken) return G_SOURCE_REMOVE;
    first->taken = true;
  }
  ServeSend(first);
  auto burstEnd = std::chrono::steady_clock::now() + kSendBurst;
  while (std::chrono::steady_clock::now() < burstEnd) {
    std::shared_ptr<PendingSend> next;
    auto spinEnd = std::chrono::steady_clock::now() + kSendSpin;
    unsigned seen = g_sendSerial.load() - 1;  // look at least once
    do {
      unsigned now = g_sendSerial.load();
      if (now != seen) {
        seen = now;
        std::lock_guard<std::mutex> lk(g_lock);
        next = TakePendingLocked();
        if (next) break;
      }
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < spinEnd);
    if (!next) break;
    ServeSend(next);
  }
  return G_SOURCE_REMOVE;
}

void FreePendingHolder(gpointer data) { delete static_cast<std::shared_ptr<PendingSend>*>(data); }

// Collects a window and its controls; the caller holds g_lock.
void CollectLocked(HWND h, std::vector<HWND>* out) {
  Window* w = FindLocked(h);
  if (!w) return;
  for (HWND c : w->children) CollectLocked(c, out);
  out->push_back(h);
}

// ---- prompts (message boxes and choosers) and the test hook ----

struct PromptCall {
  GtkWidget* dialog = nullptr;
  UiPrompt info{};
  std::string chosen;
  bool answered = false;
  guint idle = 0;
  gulong mapHandler = 0;
};

const GtkResponseType kHookAccept = static_cast<GtkResponseType>(100);

GtkResponseType ResponseFor(int answer) {
  switch (answer) {
    case IDOK: return GTK_RESPONSE_OK;
    case IDYES: return GTK_RESPONSE_YES;
    case IDNO: return GTK_RESPONSE_NO;
    default: return GTK_RESPONSE_CANCEL;
  }
}

gboolean AskHook(gpointer data) {
  auto* call = static_cast<PromptCall*>(data);
  call->idle = 0;
  if (!g_hook) return G_SOURCE_REMOVE;
  UiPrompt info = call->info;
  info.chosen = &call->chosen;
  if (info.kind != UI_MESSAGEBOX) {
    GtkFileChooser* fc = GTK_FILE_CHOOSER(call->dialog);
    if (info.kind == UI_SAVE_CHOOSER) {
      gchar* n = gtk_file_chooser_get_current_name(fc);
      info.startName = n ? n : "";
      g_free(n);
      GtkFileFilter* f = gtk_file_chooser_get_filter(fc);
      const char* fn = f ? gtk_file_filter_get_name(f) : nullptr;
      info.filterName = fn ? fn : "";
    }
    gchar* folder = gtk_file_chooser_get_current_folder(fc);
    info.startFolder = folder ? folder : "";
    g_free(folder);
  }
  if (info.kind == UI_MESSAGEBOX) {
    // Report what the box really shows.
    const char* title = gtk_window_get_title(GTK_WINDOW(call->dialog));
    info.caption = title ? title : "";
    gchar* text = nullptr;
    GtkMessageType mt = GTK_MESSAGE_OTHER;
    g_object_get(call->dialog, "text", &text, "message-type", &mt, nullptr);
    info.text = text ? text : "";
    g_free(text);
    UINT icon = 0;
    switch (mt) {
      case GTK_MESSAGE_ERROR: icon = MB_ICONERROR; break;
      case GTK_MESSAGE_QUESTION: icon = MB_ICONQUESTION; break;
      case GTK_MESSAGE_WARNING: icon = MB_ICONWARNING; break;
      case GTK_MESSAGE_INFO: icon = MB_ICONINFORMATION; break;
      default: break;
    }
    info.type = (info.type & 0x0F) | icon;
    // The default button as the box has it: the second one, or the first.
    GtkWidget* def = gtk_window_get_default_widget(GTK_WINDOW(call->dialog));
    for (int second : {GTK_RESPONSE_NO, GTK_RESPONSE_CANCEL})
      if (def && def == gtk_dialog_get_widget_for_response(GTK_DIALOG(call->dialog), second)) info.type |= MB_DEFBUTTON2;
  }
  int answer = UiPromptHook(g_hook)(info);
  if (answer != 0) {
    call->answered = true;
    GtkResponseType r = ResponseFor(answer);
    // A chooser vets its own accept response (a folder must be selected, a
    // name typed), so the hook's pick travels under a response of its own.
    if (info.kind != UI_MESSAGEBOX) r = answer == IDOK ? kHookAccept : GTK_RESPONSE_CANCEL;
    gtk_dialog_response(GTK_DIALOG(call->dialog), r);
  }
  return G_SOURCE_REMOVE;
}

gboolean OnPromptMapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* call = static_cast<PromptCall*>(data);
  if (!call->idle) call->idle = g_idle_add(AskHook, call);
  return FALSE;
}

// Gives the hook a turn once the prompt is on screen (again, for a chooser
// that stays open after a refused overwrite).
void ArmPrompt(PromptCall* call) {
  call->answered = false;
  if (!g_hook) return;
  if (gtk_widget_get_mapped(call->dialog)) {
    if (!call->idle) call->idle = g_idle_add(AskHook, call);
  } else if (!call->mapHandler) {
    call->mapHandler = g_signal_connect(call->dialog, "map-event", G_CALLBACK(OnPromptMapped), call);
  }
}

void DisarmPrompt(PromptCall* call) {
  if (call->idle) g_source_remove(call->idle);
  call->idle = 0;
}

// The icon of a message box's kind, put in when the box is shown; GTK 3
// shows none itself. A box that already has an image keeps it.
gboolean AddMessageBoxIcon(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* o = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!GTK_IS_MESSAGE_DIALOG(o)) return TRUE;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkMessageDialog* box = GTK_MESSAGE_DIALOG(o);
  if (gtk_message_dialog_get_image(box)) return TRUE;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(box, "message-type", &type, nullptr);
  const char* icon = nullptr;
  switch (type) {
    case GTK_MESSAGE_ERROR: icon = "dialog-error"; break;
    case GTK_MESSAGE_WARNING: icon = "dialog-warning"; break;
    case GTK_MESSAGE_QUESTION: icon = "dialog-question"; break;
    case GTK_MESSAGE_INFO: icon = "dialog-information"; break;
    default: break;
  }
  if (icon) {
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
    gtk_widget_show(image);
    gtk_message_dialog_set_image(box, image);
    g_object_set(box, "message-type", type, nullptr);  // setting an image resets the kind
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return TRUE;  // stay installed
}

int RunMessageBox(GtkWindow* parent, HWND owner, const char* text, const char* caption, UINT type) {
  GtkMessageType mt = GTK_MESSAGE_OTHER;
  switch (type & 0xF0) {
    case MB_ICONERROR: mt = GTK_MESSAGE_ERROR; break;
    case MB_ICONQUESTION: mt = GTK_MESSAGE_QUESTION; break;
    case MB_ICONWARNING: mt = GTK_MESSAGE_WARNING; break;
    case MB_ICONINFORMATION: mt = GTK_MESSAGE_INFO; break;
  }
  GtkButtonsType bt = GTK_BUTTONS_OK;
  switch (type & 0x0F) {
    case MB_OKCANCEL: bt = GTK_BUTTONS_OK_CANCEL; break;
    case MB_YESNO: bt = GTK_BUTTONS_YES_NO; break;
  }
  const char* title = caption ? caption : "Error";
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, mt, bt, "%s", text ? text : "");
  gtk_window_set_title(GTK_WINDOW(d), title);
  gtk_window_set_position(GTK_WINDOW(d), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  if ((type & MB_DEFBUTTON2) && bt != GTK_BUTTONS_OK) {
    // Enter (and the focus) on the safe answer.
    const int second = bt == GTK_BUTTONS_YES_NO ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL;
    gtk_dialog_set_default_response(GTK_DIALOG(d), second);
    if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), second)) gtk_widget_grab_focus(b);
  }
  PromptCall call;
  call.dialog = d;
  call.info.kind = UI_MESSAGEBOX;
  call.info.owner = owner;
  call.info.text = text ? text : "";
  call.info.caption = title;
  call.info.type = type;
  call.info.confirmsOverwrite = false;
  ArmPrompt(&call);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  DisarmPrompt(&call);
  gtk_widget_destroy(d);
  switch (r) {
    case GTK_RESPONSE_OK: return IDOK;
    case GTK_RESPONSE_YES: return IDYES;
    case GTK_RESPONSE_NO: return IDNO;
    case GTK_RESPONSE_CANCEL: return IDCANCEL;
  }
  // Closed without a button.
  switch (type & 0x0F) {
    case MB_OKCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
  }
  return IDOK;
}

// The classic patterns ignore letter case; GTK's globs do not.
std::string CaseFreePattern(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += g_ascii_tolower(c);
      out += g_ascii_toupper(c);
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool InitUserInterface(int* argc, char*** argv) {
  if (g_started) return true;
  if (!gtk_init_check(argc, argv)) return false;
  g_guiThread = std::this_thread::get_id();
  g_started = true;
  UseClassicCues();
  return true;
}

void UseClassicCues() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_type_class_ref(GTK_TYPE_WIDGET);  // its signals exist once the class does; kept for the process
  g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0, AddMessageBoxIcon, nullptr, nullptr);
  AccessNameMessageBoxesByTitle();
  // GTK gives the default button the "default" class but the theme draws
  // it like any other button.
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      p, "button.default { border-color: @theme_selected_bg_color; box-shadow: inset 0 0 0 1px @theme_selected_bg_color; }",
      -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(p);
}

void SetApplicationIconName(const char* name) {
  if (OnGuiThread() && name) gtk_window_set_default_icon_name(name);
}

HWND CreateDialogIndirectParam(const DlgTemplate* tmpl, HWND owner, DLGPROC proc, LPARAM initParam) {
  if (!OnGuiThread() || !tmpl) return nullptr;
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(top), tmpl->caption ? tmpl->caption : "");
  gtk_window_set_resizable(GTK_WINDOW(top), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(top), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(top), GTK_WIN_POS_CENTER);
  if (GtkWindow* ow = owner ? ToplevelOf(owner) : nullptr) gtk_window_set_transient_for(GTK_WINDOW(top), ow);
  gtk_style_context_add_class(gtk_widget_get_style_context(top), DialogStyleClass(tmpl).c_str());

  int bx = 1, by = 1;
  DialogBaseUnits(top, FontSpec(tmpl).c_str(), &bx, &by);
  auto px = [&](int dlu) { return dlu * bx / 4; };
  auto py = [&](int dlu) { return dlu * by / 8; };

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, px(tmpl->cx), py(tmpl->cy));
  gtk_container_add(GTK_CONTAINER(top), fixed);

  auto dlg = std::make_unique<Window>();
  dlg->isDialog = true;
  dlg->widget = top;
  dlg->outer = top;
  dlg->proc = proc;
  std::vector<std::unique_ptr<Window>> controls;
  for (int i = 0; i < tmpl->itemCount; ++i) {
    const DlgItem& it = tmpl->items[i];
    auto c = std::make_unique<Window>();
    c->id = it.id;
    c->kind = it.kind;
    c->style = it.style;
    GtkWidget* outer = nullptr;
    c->widget = MakeControl(c.get(), it, &outer);
    c->outer = outer;
    gtk_widget_set_size_request(outer, px(it.cx), py(it.cy));
    gtk_fixed_put(GTK_FIXED(fixed), outer, px(it.x), py(it.y));
    if (it.kind == DLG_DEFPUSHBUTTON) {
      gtk_widget_set_can_default(c->widget, TRUE);
      gtk_window_set_default(GTK_WINDOW(top), c->widget);
    }
    controls.push_back(std::move(c));
  }
  // As the classic dialog manager tells a screen reader: a field or list
  // is named by the static text or group box placed just before it.
  for (size_t i = 1; i < controls.size(); ++i) {
    Window* c = controls[i].get();
    Window* before = controls[i - 1].get();
    if (c->kind != DLG_EDIT && c->kind != DLG_LISTBOX) continue;
    if (before->kind == DLG_LTEXT || before->kind == DLG_RTEXT)
      AccessSetLabelledBy(c->widget, before->widget);
    else if (before->kind == DLG_GROUPBOX)
      AccessSetLabelledBy(c->widget, gtk_frame_get_label_widget(GTK_FRAME(before->widget)));
  }

  HWND hDlg;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    hDlg = reinterpret_cast<HWND>(g_nextHandle++);
    dlg->handle = hDlg;
    g_object_set_data(G_OBJECT(top), kHandleKey, hDlg);
    for (auto& c : controls) {
      c->handle = reinterpret_cast<HWND>(g_nextHandle++);
      c->parent = hDlg;
      g_object_set_data(G_OBJECT(c->widget), kHandleKey, c->handle);
      if (c->outer != c->widget) g_object_set_data(G_OBJECT(c->outer), kHandleKey, c->handle);
      dlg->children.push_back(c->handle);
    }
    for (auto& c : controls) {
      HWND h = c->handle;
      g_windows[h] = std::move(c);
    }
    g_windows[hDlg] = std::move(dlg);
    g_dialogs.push_back(hDlg);
  }
  for (HWND h : Find(hDlg)->children) {
    Window* c = Find(h);
    if (IsPushButton(c) || c->kind == DLG_AUTOCHECKBOX)
      c->clickedHandler = g_signal_connect(c->widget, "clicked", G_CALLBACK(OnButtonClicked), nullptr);
  }
  g_signal_connect(top, "delete-event", G_CALLBACK(OnDeleteEvent), nullptr);
  g_signal_connect(top, "key-press-event", G_CALLBACK(OnKeyPress), nullptr);
  gtk_widget_show_all(fixed);

  // Like the classic dialog manager: focus starts on the first tab stop
  // unless the procedure placed it itself (by returning FALSE).
  HWND first = nullptr;
  for (int i = 0; i < tmpl->itemCount && !first; ++i)
    if (tmpl->items[i].style & WS_TABSTOP) first = Find(hDlg)->children[static_cast<size_t>(i)];
  INT_PTR r = Deliver(hDlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), initParam);
  if (r && first && IsWindow(first)) SetFocus(first);
  return IsWindow(hDlg) ? hDlg : nullptr;
}

BOOL DestroyWindow(HWND hwnd) {
  if (!OnGuiThread()) return FALSE;
  std::vector<std::unique_ptr<Window>> gone;
  GtkWidget* widget = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    Window* w = FindLocked(hwnd);
    if (!w) return FALSE;
    widget = w->outer;
    if (Window* p = FindLocked(w->parent)) p->children.erase(std::remove(p->children.begin(), p->children.end(), hwnd), p->children.end());
    std::vector<HWND> handles;
    CollectLocked(hwnd, &handles);
    for (HWND h : handles) {
      for (auto& p : g_pending)
        if (p->hwnd == h && !p->done) p->done = true;  // result stays 0
      gone.push_back(std::move(g_windows[h]));
      g_windows.erase(h);
    }
    g_dialogs.erase(std::remove(g_dialogs.begin(), g_dialogs.end(), hwnd), g_dialogs.end());
    g_pending.erase(std::remove_if(g_pending.begin(), g_pending.end(), [](const std::shared_ptr<PendingSend>& p) { return p->done.load(); }), g_pending.end());
    g_sendDone.notify_all();
  }
  for (auto& w : gone) {
    for (auto it = g_timers.lower_bound(TimerKey{w->handle, 0}); it != g_timers.end() && it->first.hwnd == w->handle;) {
      g_source_remove(it->second);
      it = g_timers.erase(it);
    }
    g_object_set_data(G_OBJECT(w->widget), kHandleKey, nullptr);
    if (w->outer) g_object_set_data(G_OBJECT(w->outer), kHandleKey, nullptr);
  }
  gtk_widget_destroy(widget);
  return TRUE;
}

BOOL EndDialog(HWND hDlg, INT_PTR) { return DestroyWindow(hDlg); }

BOOL IsWindow(HWND hwnd) { return Find(hwnd) ? TRUE : FALSE; }

BOOL ShowWindow(HWND hwnd, int cmd) {
  Window* w = Find(hwnd);
  if (!w) return FALSE;
  BOOL was = gtk_widget_get_visible(w->outer);
  if (cmd == SW_HIDE) {
    gtk_widget_hide(w->outer);
  } else if (w->isDialog) {
    gtk_window_present(GTK_WINDOW(w->widget));
  } else {
    gtk_widget_show(w->outer);
  }
  return was;
}

BOOL IsWindowVisible(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && gtk_widget_get_visible(w->outer) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  Window* w = Find(hwnd);
  if (!w) return FALSE;
  BOOL wasDisabled = gtk_widget_get_sensitive(w->widget) ? FALSE : TRUE;
  gtk_widget_set_sensitive(w->widget, enable ? TRUE : FALSE);
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && gtk_widget_get_sensitive(w->widget) ? TRUE : FALSE;
}

namespace {

gboolean OnTimer(gpointer data) {
  const TimerKey key = *static_cast<TimerKey*>(data);
  // The procedure may kill this timer, or end its window, meanwhile.
  Deliver(key.hwnd, WM_TIMER, key.id, 0);
  return G_SOURCE_CONTINUE;
}

void FreeTimerKey(gpointer data) { delete static_cast<TimerKey*>(data); }

}  // namespace

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs) {
  if (!OnGuiThread() || !Find(hwnd)) return 0;
  KillTimer(hwnd, id);
  g_timers[TimerKey{hwnd, id}] =
      g_timeout_add_full(G_PRIORITY_DEFAULT, elapseMs, OnTimer, new TimerKey{hwnd, id}, FreeTimerKey);
  return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  if (!OnGuiThread()) return FALSE;
  auto it = g_timers.find(TimerKey{hwnd, id});
  if (it == g_timers.end()) return FALSE;
  g_source_remove(it->second);
  g_timers.erase(it);
  return TRUE;
}

HWND GetDlgItem(HWND hDlg, int id) {
  std::lock_guard<std::mutex> lk(g_lock);
  Window* d = FindLocked(hDlg);
  if (!d) return nullptr;
  for (HWND h : d->children) {
    Window* c = FindLocked(h);
    if (c && c->id == id) return h;
  }
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && !w->isDialog ? w->id : 0;
}

HWND GetFocus() {
  if (!OnGuiThread()) return nullptr;
  std::vector<HWND> dialogs;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    dialogs = g_dialogs;
  }
  HWND fallback = nullptr;
  for (HWND d : dialogs) {
    Window* w = Find(d);
    if (!w) continue;
    HWND f = HandleOfWidget(gtk_window_get_focus(GTK_WINDOW(w->widget)));
    if (f == d) f = nullptr;
    if (gtk_window_is_active(GTK_WINDOW(w->widget)) && f) return f;
    if (f && gtk_widget_get_visible(w->widget)) fallback = f;
  }
  return fallback;
}

HWND SetFocus(HWND hwnd) {
  HWND old = GetFocus();
  Window* w = Find(hwnd);
  if (w) gtk_widget_grab_focus(w->widget);
  return old;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!g_started) return 0;
  if (OnGuiThread()) return Deliver(hwnd, msg, wParam, lParam);
  auto p = std::make_shared<PendingSend>();
  p->hwnd = hwnd;
  p->msg = msg;
  p->wParam = wParam;
  p->lParam = lParam;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!FindLocked(hwnd)) return 0;
    g_pending.push_back(p);
  }
  ++g_sendSerial;
  // Below input and redraw: a sender in a tight loop must not keep the
  // window from painting the lines it sends.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, RunPendingSend, new std::shared_ptr<PendingSend>(p), FreePendingHolder);
  for (auto end = std::chrono::steady_clock::now() + kSendSpin; !p->done && std::chrono::steady_clock::now() < end;)
    std::this_thread::yield();
  std::unique_lock<std::mutex> lk(g_lock);
  g_sendDone.wait(lk, [&] { return p->done.load(); });
  return p->result;
}

LRESULT SendDlgItemMessage(HWND hDlg, int id, UINT msg, WPARAM wParam, LPARAM lParam) {
  HWND h = GetDlgItem(hDlg, id);
  return h ? SendMessage(h, msg, wParam, lParam) : 0;
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!g_started) return FALSE;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (hwnd && !FindLocked(hwnd)) return FALSE;
    g_queue.push_back(MSG{hwnd, msg, wParam, lParam});
  }
  g_main_context_wakeup(nullptr);
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_queue.push_back(MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
  }
  g_main_context_wakeup(nullptr);
}

BOOL SetWindowText(HWND hwnd, const char* text) {
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowText(HWND hwnd, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  buf[0] = '\0';
  return static_cast<int>(SendMessage(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buf)));
}

BOOL SetDlgItemText(HWND hDlg, int id, const char* text) {
  HWND h = GetDlgItem(hDlg, id);
  return h ? SetWindowText(h, text) : FALSE;
}

UINT GetDlgItemText(HWND hDlg, int id, char* buf, int size) {
  if (buf && size > 0) buf[0] = '\0';
  HWND h = GetDlgItem(hDlg, id);
  return h ? static_cast<UINT>(GetWindowText(h, buf, size)) : 0;
}

BOOL CheckDlgButton(HWND hDlg, int id, UINT check) {
  HWND h = GetDlgItem(hDlg, id);
  if (!h) return FALSE;
  SendMessage(h, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND hDlg, int id) {
  return static_cast<UINT>(SendDlgItemMessage(hDlg, id, BM_GETCHECK, 0, 0));
}

BOOL GetMessage(MSG* msg) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(g_lock);
      if (!g_queue.empty()) {
        *msg = g_queue.front();
        g_queue.pop_front();
        return msg->message == WM_QUIT ? FALSE : TRUE;
      }
    }
    g_main_context_iteration(nullptr, TRUE);
  }
}

BOOL IsDialogMessage(HWND hDlg, MSG* msg) {
  if (!msg || msg->message != WM_KEYDOWN) return FALSE;
  Window* d = Find(hDlg);
  if (!d || !d->isDialog) return FALSE;
  Window* target = Find(msg->hwnd);
  if (!target || (target->handle != hDlg && target->parent != hDlg)) return FALSE;
  Window* focus = target->isDialog ? nullptr : target;
  switch (msg->wParam) {
    case VK_TAB: {
      std::vector<Window*> stops;
      for (HWND h : d->children) {
        Window* c = Find(h);
        if (c && (c->style & WS_TABSTOP) && gtk_widget_get_visible(c->outer) && gtk_widget_is_sensitive(c->widget))
          stops.push_back(c);
      }
      if (stops.empty()) return TRUE;
      auto it = std::find(stops.begin(), stops.end(), focus);
      size_t n = stops.size();
      size_t next;
      if (it == stops.end()) next = (msg->lParam & KF_SHIFTDOWN) ? n - 1 : 0;
      else if (msg->lParam & KF_SHIFTDOWN) next = (static_cast<size_t>(it - stops.begin()) + n - 1) % n;
      else next = (static_cast<size_t>(it - stops.begin()) + 1) % n;
      gtk_widget_grab_focus(stops[next]->widget);
      return TRUE;
    }
    case VK_RETURN: {
      Window* button = IsPushButton(focus) ? focus : nullptr;
      if (!button) {
        for (HWND h : d->children) {
          Window* c = Find(h);
          if (c && c->kind == DLG_DEFPUSHBUTTON) button = c;
        }
      }
      if (button && gtk_widget_is_sensitive(button->widget)) gtk_button_clicked(GTK_BUTTON(button->widget));
      return TRUE;
    }
    case VK_ESCAPE:
      Deliver(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      return TRUE;
  }
  return FALSE;
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg || !msg->hwnd || msg->message == WM_KEYDOWN) return 0;
  return Deliver(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

int MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  if (!OnGuiThread()) return 0;
  return RunMessageBox(owner ? ToplevelOf(owner) : nullptr, owner, text, caption, type);
}

bool BrowseForFolder(HWND owner, const char* title, std::string* path, const char* startFolder) {
  if (!OnGuiThread() || !path) return false;
  GtkWidget* d = gtk_file_chooser_dialog_new(title ? title : "", owner ? ToplevelOf(owner) : nullptr,
                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
                                             "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
  // Left alone, GTK opens on its recent-files view, where there is no folder
  // to select.
  bool given = startFolder && *startFolder && g_file_test(startFolder, G_FILE_TEST_IS_DIR);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), given ? startFolder : g_get_home_dir());
  PromptCall call;
  call.dialog = d;
  call.info.kind = UI_FOLDER_CHOOSER;
  call.info.owner = owner;
  call.info.caption = title ? title : "";
  call.info.type = 0;
  call.info.confirmsOverwrite = false;
  ArmPrompt(&call);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  DisarmPrompt(&call);
  std::string picked;
  if (r == GTK_RESPONSE_ACCEPT || r == kHookAccept) {
    if (call.answered) {
      picked = call.chosen;
    } else if (gchar* fn = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
      picked = fn;
      g_free(fn);
    }
  }
  gtk_widget_destroy(d);
  if (picked.empty()) return false;  // cancelled, or an item with no local path
  *path = picked;
  return true;
}

BOOL GetSaveFileNameA(OPENFILENAMEA* ofn) {
  if (!OnGuiThread() || !ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) return FALSE;
  const char* title = ofn->lpstrTitle ? ofn->lpstrTitle : "Save As";
  GtkWindow* parent = ofn->hwndOwner ? ToplevelOf(ofn->hwndOwner) : nullptr;
  GtkWidget* d = gtk_file_chooser_dialog_new(title, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                             GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_local_only(fc, TRUE);
  // The question goes through MessageBox so it looks and answers like every
  // other prompt of the program.
  gtk_file_chooser_set_do_overwrite_confirmation(fc, FALSE);
  for (const char* f = ofn->lpstrFilter; f && *f;) {
    const char* name = f;
    const char* patterns = name + strlen(name) + 1;
    if (!*patterns) break;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name);
    gchar** parts = g_strsplit(patterns, ";", -1);
    for (gchar** p = parts; *p; ++p)
      if (**p) gtk_file_filter_add_pattern(filter, CaseFreePattern(*p).c_str());
    g_strfreev(parts);
    gtk_file_chooser_add_filter(fc, filter);
    f = patterns + strlen(patterns) + 1;
  }
  std::string start(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile));
  if (!start.empty()) {
    gchar* dir = g_path_get_dirname(start.c_str());
    gchar* base = g_path_get_basename(start.c_str());
    if (start.find('/') != std::string::npos && g_file_test(dir, G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(fc, dir);
    if (start.back() != '/') gtk_file_chooser_set_current_name(fc, base);
    g_free(dir);
    g_free(base);
  }
  PromptCall call;
  call.dialog = d;
  call.info.kind = UI_SAVE_CHOOSER;
  call.info.owner = ofn->hwndOwner;
  call.info.caption = title;
  call.info.type = 0;
  call.info.confirmsOverwrite = (ofn->Flags & OFN_OVERWRITEPROMPT) != 0;
  BOOL ok = FALSE;
  for (;;) {
    ArmPrompt(&call);
    int r = gtk_dialog_run(GTK_DIALOG(d));
    DisarmPrompt(&call);
    if (r != GTK_RESPONSE_ACCEPT && r != kHookAccept) break;
    std::string name;
    if (call.answered) {
      name = call.chosen;
    } else if (gchar* fn = gtk_file_chooser_get_filename(fc)) {
      name = fn;
      g_free(fn);
    }
    if (name.empty()) break;
    if ((ofn->Flags & OFN_OVERWRITEPROMPT) && FileExists(name)) {
      gchar* base = g_path_get_basename(name.c_str());
      std::string q = std::string(base) + " already exists.\nDo you want to replace it?";
      g_free(base);
      if (RunMessageBox(GTK_WINDOW(d), ofn->hwndOwner, q.c_str(), title, MB_YESNO | MB_ICONWARNING) != IDYES)
        continue;  // back to the chooser, as the user expects
    }
    if (name.size() + 1 > ofn->nMaxFile) break;
    memcpy(ofn->lpstrFile, name.c_str(), name.size() + 1);
    ok = TRUE;
    break;
  }
  // The process' working folder is never changed by the GTK chooser, so
  // OFN_NOCHANGEDIR needs nothing more.
  gtk_widget_destroy(d);
  return ok;
}

void MakeFileFiltersCaseFree(void* chooser) {
  if (!chooser || !GTK_IS_FILE_CHOOSER(chooser)) return;
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  GSList* old = gtk_file_chooser_list_filters(fc);
  GtkFileFilter* current = gtk_file_chooser_get_filter(fc);
  GtkFileFilter* chosen = nullptr;
  std::vector<GtkFileFilter*> made;
  for (GSList* l = old; l; l = l->next) {
    GtkFileFilter* f = GTK_FILE_FILTER(l->data);
    GVariant* v = gtk_file_filter_to_gvariant(f);  // (name, [(kind, text)]); kind 0 is a name pattern
    const char* name = nullptr;
    GVariantIter* rules = nullptr;
    g_variant_get(v, "(&sa(us))", &name, &rules);
    GtkFileFilter* n = gtk_file_filter_new();
    gtk_file_filter_set_name(n, name);
    guint32 kind;
    const char* text;
    while (g_variant_iter_next(rules, "(u&s)", &kind, &text)) {
      if (kind == 0) gtk_file_filter_add_pattern(n, CaseFreePattern(text).c_str());
      else if (kind == 1) gtk_file_filter_add_mime_type(n, text);
      else gtk_file_filter_add_pixbuf_formats(n);
    }
    g_variant_iter_free(rules);
    g_variant_unref(v);
    if (f == current) chosen = n;
    made.push_back(n);
  }
  for (GSList* l = old; l; l = l->next) gtk_file_chooser_remove_filter(fc, GTK_FILE_FILTER(l->data));
  g_slist_free(old);
  for (GtkFileFilter* n : made) gtk_file_chooser_add_filter(fc, n);
  if (chosen) gtk_file_chooser_set_filter(fc, chosen);
}

void SetUiPromptHook(UiPromptHook hook) { g_hook = std::move(hook); }

bool PumpMessages(HWND hDlg) {
  bool quit = false;
  for (int round = 0; round < 1000; ++round) {
    bool busy = false;
    while (g_main_context_iteration(nullptr, FALSE)) busy = true;
    MSG msg;
    bool have = false;
    {
      std::lock_guard<std::mutex> lk(g_lock);
      if (!g_queue.empty()) {
        msg = g_queue.front();
        g_queue.pop_front();
        have = true;
      }
    }
    if (have) {
      busy = true;
      if (msg.message == WM_QUIT) quit = true;
      else if (!hDlg || !IsDialogMessage(hDlg, &msg)) DispatchMessage(&msg);
    }
    if (!busy) break;
  }
  return !quit;
}

void* UiNativeHandle(HWND hwnd) {
  Window* w = Find(hwnd);
  return w ? w->widget : nullptr;
}

BOOL SetDlgItemAccessibleName(HWND hDlg, int id, const char* name) {
  if (!OnGuiThread()) return FALSE;
  Window* w = Find(GetDlgItem(hDlg, id));
  if (!w) return FALSE;
  AccessSetName(w->widget, name ? name : "");
  return TRUE;
}
