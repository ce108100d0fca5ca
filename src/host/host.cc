// SPDX-License-Identifier: BSD-2-Clause
#include "host.h"

#include "tuple.h"
#include "vfs.h"

// GTK+ is loaded only by the program that shows a window (gtk_ui below):
// its widgets are cast plainly here, without the checked casts that call it.
#include <cstdlib>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <map>
#include <mutex>

namespace orvane {

namespace {

std::mutex registry_lock;
// Built on first use, so a call made during static initialisation still finds a constructed map.
// The reference is unguarded: hold registry_lock while using it.
std::map<std::string, InputPlugin *> &mime_registry()
{
    static std::map<std::string, InputPlugin *> m;
    return m;
}

// Records are held by pointer because the destroy handler keeps a raw pointer to one; growth of
// the vector must not move them.
std::vector<std::unique_ptr<DialogRecord>> &dialog_list()
{
    static std::vector<std::unique_ptr<DialogRecord>> d;
    return d;
}

} // namespace

void mime_set_plugin(const gchar *mimetype, InputPlugin *ip)
{
    if (!mimetype)
        return;
    std::lock_guard<std::mutex> g(registry_lock);
    // A later registration for the same type replaces the earlier one. A null ip is stored too,
    // and a lookup then looks the same as for an unknown type.
    mime_registry()[mimetype] = ip;
}

InputPlugin *mime_get_plugin(const std::string &mimetype)
{
    std::lock_guard<std::mutex> g(registry_lock);
    auto it = mime_registry().find(mimetype);
    return it == mime_registry().end() ? nullptr : it->second;
}

namespace {

std::mutex charsets_lock;
// Tells a list deliberately set to empty from one not yet read from the environment.
bool charsets_set = false;
std::vector<std::string> &charsets()
{
    static std::vector<std::string> c;
    return c;
}

} // namespace

std::vector<std::string> split_charsets(const std::string &list)
{
    std::vector<std::string> out;
    size_t start = 0;
    // Empty entries are dropped. For "a::b" (size 4), start goes 0, 2, 3 and then 5, which ends
    // the loop, giving "a" and "b".
    while (start <= list.size()) {
        size_t colon = list.find(':', start);
        if (colon == std::string::npos)
            colon = list.size();
        if (colon > start)
            out.push_back(list.substr(start, colon - start));
        start = colon + 1;
    }
    return out;
}

bool charset_known(const std::string &name)
{
    GIConv cd = g_iconv_open("UTF-8", name.c_str());
    if (cd == (GIConv) -1)
        return false;
    g_iconv_close(cd);
    return true;
}

void set_fallback_charsets(std::vector<std::string> list)
{
    std::lock_guard<std::mutex> g(charsets_lock);
    charsets() = std::move(list);
    charsets_set = true;
}

// Returns a copy, so callers can walk the list without the lock while another thread replaces it.
std::vector<std::string> fallback_charsets()
{
    std::lock_guard<std::mutex> g(charsets_lock);
    if (!charsets_set) {
        const char *env = getenv("ORVANE_CHARSETS");
        charsets() = split_charsets(env ? env : "");
        charsets_set = true;
    }
    return charsets();
}

namespace {

thread_local NamedCharsetsOnly *named_only = nullptr;

// Plug-ins call these through a C table: no exception may leave them.
void report_charset(std::string *charset, const char *name)
{
    try {
        if (charset)
            *charset = name;
    } catch (...) {
    }
}

// Valid UTF-8, or the text in the first fallback set that decodes all of it.
gchar *named_from(const gchar *str, std::string *charset)
{
    if (g_utf8_validate(str, -1, nullptr)) {
        report_charset(charset, "UTF-8");
        return g_strdup(str);
    }
    // A conversion fails on a byte sequence the set does not have, and on
    // text that ends inside a character.
    try {
        for (const std::string &set : fallback_charsets()) {
            gchar *out = g_convert(str, -1, "UTF-8", set.c_str(), nullptr, nullptr, nullptr);
            if (out && g_utf8_validate(out, -1, nullptr)) {
                report_charset(charset, set.c_str());
                return out;
            }
            g_free(out);
        }
    } catch (...) {
    }
    return nullptr;
}

} // namespace

NamedCharsetsOnly::NamedCharsetsOnly() : outer_(named_only) { named_only = this; }
NamedCharsetsOnly::~NamedCharsetsOnly() { named_only = outer_; }

gchar *str_to_utf8_named(const gchar *str) { return str ? named_from(str, nullptr) : nullptr; }

gchar *str_to_utf8(const gchar *str) { return str_to_utf8_from(str, nullptr); }

gchar *str_to_utf8_from(const gchar *str, std::string *charset)
{
    if (!str)
        return nullptr;
    if (gchar *named = named_from(str, charset))
        return named;
    if (named_only) {
        named_only->refused_++;
        report_charset(charset, "");
        return nullptr;
    }
    gchar *out = g_locale_to_utf8(str, -1, nullptr, nullptr, nullptr);
    if (out && g_utf8_validate(out, -1, nullptr)) {
        const char *locale_set = nullptr;
        g_get_charset(&locale_set);
        report_charset(charset, locale_set ? locale_set : "the locale's");
        return out;
    }
    g_free(out);
    out = g_convert(str, -1, "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
    report_charset(charset, out ? "ISO-8859-1" : "");
    return out ? out : g_utf8_make_valid(str, -1);
}

namespace {

// The GTK+ calls the host makes, from the library loaded on the first
// need of a window: the verbs that show none (decode, verify, info ...)
// do not pay for loading GTK+ and all it links.
struct GtkCalls {
    decltype(&gtk_init_check) init_check;
    decltype(&gtk_dialog_new) dialog_new;
    decltype(&gtk_window_set_title) window_set_title;
    decltype(&gtk_window_set_modal) window_set_modal;
    decltype(&gtk_container_set_border_width) container_set_border_width;
    decltype(&gtk_label_new) label_new;
    decltype(&gtk_label_set_line_wrap) label_set_line_wrap;
    decltype(&gtk_box_pack_start) box_pack_start;
    decltype(&gtk_button_new_with_label) button_new_with_label;
    decltype(&gtk_widget_destroy) widget_destroy;
    decltype(&gtk_widget_show_all) widget_show_all;
    decltype(&gtk_main_iteration) main_iteration;
    decltype(&g_signal_connect_data) signal_connect_data;
};

template <class F> bool resolve(void *lib, const char *name, F &f)
{
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

// Null where the library cannot be loaded.
const GtkCalls *gtk_ui()
{
    static const GtkCalls *calls = [] () -> const GtkCalls * {
        void *lib = dlopen(TAVREL_GTK_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
        if (!lib)
            return nullptr;
        static GtkCalls c;
        const bool all = resolve(lib, "gtk_init_check", c.init_check) &&
                         resolve(lib, "gtk_dialog_new", c.dialog_new) &&
                         resolve(lib, "gtk_window_set_title", c.window_set_title) &&
                         resolve(lib, "gtk_window_set_modal", c.window_set_modal) &&
                         resolve(lib, "gtk_container_set_border_width", c.container_set_border_width) &&
                         resolve(lib, "gtk_label_new", c.label_new) &&
                         resolve(lib, "gtk_label_set_line_wrap", c.label_set_line_wrap) &&
                         resolve(lib, "gtk_box_pack_start", c.box_pack_start) &&
                         resolve(lib, "gtk_button_new_with_label", c.button_new_with_label) &&
                         resolve(lib, "gtk_widget_destroy", c.widget_destroy) &&
                         resolve(lib, "gtk_widget_show_all", c.widget_show_all) &&
                         resolve(lib, "gtk_main_iteration", c.main_iteration) &&
                         resolve(lib, "g_signal_connect_data", c.signal_connect_data);
        return all ? &c : nullptr;
    }();
    return calls;
}

} // namespace

bool gui_available()
{
    static int state = -1;
    if (state < 0) {
        const GtkCalls *g = gtk_ui();
        state = g && g->init_check(nullptr, nullptr) ? 1 : 0;
    }
    return state == 1;
}

void gui_main_iteration()
{
    if (gui_available())
        gtk_ui()->main_iteration();
}

const std::vector<std::unique_ptr<DialogRecord>> &dialogs() { return dialog_list(); }

namespace {

void on_dialog_destroyed(GtkWidget *, gpointer data)
{
    // Only the pointer is cleared; the record stays in the list with its texts after the window is
    // gone.
    static_cast<DialogRecord *>(data)->window = nullptr;
}

} // namespace

GtkWidget *util_info_dialog(const gchar *title, const gchar *text, const gchar *button_text,
                            gboolean modal, GCallback button_action, gpointer action_data)
{
    if (!gui_available())
        return nullptr;
    const GtkCalls &g = *gtk_ui();
    GtkWidget *dialog = g.dialog_new();
    g.window_set_title((GtkWindow *) dialog, title ? title : "");
    g.window_set_modal((GtkWindow *) dialog, modal);
    g.container_set_border_width((GtkContainer *) dialog, 8);
    GtkWidget *label = g.label_new(text ? text : "");
    g.label_set_line_wrap((GtkLabel *) label, TRUE);
    g.box_pack_start((GtkBox *) (((GtkDialog *) dialog)->vbox), label, TRUE, TRUE, 8);
    GtkWidget *button = g.button_new_with_label(button_text ? button_text : "OK");
    g.box_pack_start((GtkBox *) (((GtkDialog *) dialog)->action_area), button, FALSE, FALSE, 0);
    if (button_action)
        g.signal_connect_data(button, "clicked", button_action, action_data, nullptr, (GConnectFlags) 0);
    g.signal_connect_data(button, "clicked", G_CALLBACK(g.widget_destroy), dialog, nullptr, G_CONNECT_SWAPPED);

    auto rec = std::make_unique<DialogRecord>();
    rec->title = title ? title : "";
    rec->text = text ? text : "";
    rec->button = button_text ? button_text : "";
    rec->window = dialog;
    g.signal_connect_data(dialog, "destroy", G_CALLBACK(on_dialog_destroyed), rec.get(), nullptr, (GConnectFlags) 0);
    dialog_list().push_back(std::move(rec));
    g.widget_show_all(dialog);
    return dialog;
}

// One static table serves all plug-ins, so they may keep the pointer while the process runs.
OrvaneFuncTableV1 *host_table()
{
    static OrvaneFuncTableV1 table = [] {
        OrvaneFuncTableV1 t{};
        t.size = sizeof t;
        t.version = 1;
        t.vfs_fopen = vfs_fopen;
        t.vfs_fclose = vfs_fclose;
        t.vfs_fread = vfs_fread;
        t.vfs_fwrite = vfs_fwrite;
        t.vfs_fseek = vfs_fseek;
        t.vfs_rewind = vfs_rewind;
        t.vfs_ftell = vfs_ftell;
        t.vfs_feof = vfs_feof;
        t.vfs_truncate = vfs_truncate;
        t.vfs_is_streaming = vfs_is_streaming;
        t.mime_set_plugin = mime_set_plugin;
        t.tuple_new = tuple_new;
        t.tuple_new_from_filename = tuple_new_from_filename;
        t.tuple_associate_string = tuple_associate_string;
        t.tuple_associate_int = tuple_associate_int;
        t.tuple_disassociate = tuple_disassociate;
        t.tuple_get_value_type = tuple_get_value_type;
        t.tuple_get_string = tuple_get_string;
        t.tuple_get_int = tuple_get_int;
        t.get_gentitle_format = get_gentitle_format;
        t.tuple_formatter_make_title_string = tuple_formatter_make_title_string;
        t.str_to_utf8 = str_to_utf8;
        t.util_info_dialog = util_info_dialog;
        return t;
    }();
    return &table;
}

std::unique_ptr<LoadedPlugin> LoadedPlugin::load(const std::string &path, std::string &error)
{
    std::unique_ptr<LoadedPlugin> p(new LoadedPlugin);
    // RTLD_NOW makes unresolved symbols fail here rather than in a later call; RTLD_LOCAL keeps
    // one plug-in's symbols from satisfying another's.
    p->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!p->handle_) {
        const char *e = dlerror();
        error = e ? e : ("cannot load " + path);
        return nullptr;
    }
    using GetInfo = PluginHeader *(*) (OrvaneFuncTableV1 *);
    auto get_info = p->function<GetInfo>("get_plugin_info");
    if (!get_info) {
        error = path + ": no get_plugin_info";
        return nullptr;
    }
    PluginHeader *h = get_info(host_table());
    // The magic is checked first, since the other fields mean nothing without it.
    if (!h || h->magic != PLUGIN_MAGIC) {
        error = path + ": not an Orvane plug-in (bad magic)";
        return nullptr;
    }
    if (h->api_version != __ORVANE_PLUGIN_API__) {
        error = path + ": plug-in API version " + std::to_string(h->api_version) +
                ", host speaks " + std::to_string(__ORVANE_PLUGIN_API__);
        return nullptr;
    }
    // The list ends with a null pointer, so a null first element means it is empty.
    if (!h->ip_list || !h->ip_list[0]) {
        error = path + ": the plug-in has no input plug-in";
        return nullptr;
    }
    // Assigned only after every check has passed; the destructor takes a set header_ as the sign
    // to run the cleanup hooks.
    p->header_ = h;
    for (InputPlugin **ip = h->ip_list; *ip; ip++)
        if ((*ip)->init)
            (*ip)->init();
    return p;
}

LoadedPlugin::~LoadedPlugin()
{
    // Hooks are optional, and cleanup runs in list order, the same as init, not in reverse.
    if (header_)
        for (InputPlugin **ip = header_->ip_list; *ip; ip++)
            if ((*ip)->cleanup)
                (*ip)->cleanup();
    // A GTK+ module keeps signal handlers pointing into the library, so the
    // module stays mapped until the process ends.
}

// Null means either that no library is open or that the symbol was not found.
void *LoadedPlugin::symbol(const char *name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

} // namespace orvane
