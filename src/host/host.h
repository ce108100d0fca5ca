// The host stand-in: the service table plug-ins are given, the MIME registry,
// text conversion, dialogs, and loading plug-in modules.
#pragma once

#include <orvane/plugin.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane {

// The table every plug-in is handed; lives as long as the program.
OrvaneFuncTableV1 *host_table();

// The plug-in registered for a MIME type, or null.
InputPlugin *mime_get_plugin(const std::string &mimetype);
void mime_set_plugin(const gchar *mimetype, InputPlugin *ip);

// Valid UTF-8 passes unchanged; other text is taken in the locale's charset,
// else as ISO-8859-1, so the result is always valid UTF-8.
gchar *str_to_utf8(const gchar *str);

// A GTK+ 2 message window. Every window made is recorded, for tests and for
// waiting until the user has closed them.
GtkWidget *util_info_dialog(const gchar *title, const gchar *text, const gchar *button_text,
                            gboolean modal, GCallback button_action, gpointer action_data);
struct DialogRecord {
    std::string title, text, button;
    GtkWidget *window; // null once destroyed
};
const std::vector<std::unique_ptr<DialogRecord>> &dialogs();
// Initialises GTK+ once; false without a display.
bool gui_available();

// A loaded plug-in module. Construction loads and checks it; destruction
// calls every input plug-in's cleanup and unloads it.
class LoadedPlugin {
public:
    static std::unique_ptr<LoadedPlugin> load(const std::string &path, std::string &error);
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin &) = delete;
    LoadedPlugin &operator=(const LoadedPlugin &) = delete;

    PluginHeader *header() const { return header_; }
    InputPlugin *input() const { return header_->ip_list[0]; }
    // An exported symbol of the module, or null.
    void *symbol(const char *name) const;
    template <class F> F function(const char *name) const { return reinterpret_cast<F>(symbol(name)); }

private:
    LoadedPlugin() = default;
    void *handle_ = nullptr;
    PluginHeader *header_ = nullptr;
};

} // namespace orvane
