/* SPDX-License-Identifier: BSD-2-Clause */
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

// Valid UTF-8 passes unchanged. Other text is taken in the first of the
// fallback character sets that reads all of it, else in the locale's, else
// as ISO-8859-1, so the result is always valid UTF-8 — but on a thread where
// a NamedCharsetsOnly lives, where text no fallback set reads gives null.
gchar *str_to_utf8(const gchar *str);
// The same, and the name of the character set the text was taken in: "UTF-8"
// for text that already was, else the fallback set, the locale's or
// "ISO-8859-1" ("" where nothing read it and invalid bytes were replaced).
gchar *str_to_utf8_from(const gchar *str, std::string *charset);

// Valid UTF-8, or the text in the first fallback character set that decodes
// all of it without error; null when none does.
gchar *str_to_utf8_named(const gchar *str);

// While one lives on a thread, str_to_utf8 there takes text that is not
// UTF-8 only in a fallback character set that decodes it without error, and
// gives null where none does, counting the texts so refused. For edits and
// conversions: the locale's or ISO-8859-1, which read any bytes, are a guess
// that would be written into a file for good; shown, a guess is harmless.
class NamedCharsetsOnly {
public:
    NamedCharsetsOnly();
    ~NamedCharsetsOnly();
    NamedCharsetsOnly(const NamedCharsetsOnly &) = delete;
    NamedCharsetsOnly &operator=(const NamedCharsetsOnly &) = delete;
    // Texts that no fallback set decoded while it lived.
    size_t refused() const { return refused_; }

private:
    friend gchar *str_to_utf8_from(const gchar *str, std::string *charset);
    NamedCharsetsOnly *outer_;
    size_t refused_ = 0;
};

// The player's fallback character sets for text that is not UTF-8, in the
// order they are tried. Until set, those ORVANE_CHARSETS names, separated by
// colons (GB18030:CP1251).
void set_fallback_charsets(std::vector<std::string> charsets);
std::vector<std::string> fallback_charsets();
// "GB18030:CP1251" as its names; empty parts are dropped.
std::vector<std::string> split_charsets(const std::string &list);
// Whether the system's conversion knows the character set.
bool charset_known(const std::string &name);

// A GTK+ 2 message window. Every window made is recorded, for tests and for
// waiting until the user has closed them.
GtkWidget *util_info_dialog(const gchar *title, const gchar *text, const gchar *button_text,
                            gboolean modal, GCallback button_action, gpointer action_data);
struct DialogRecord {
    std::string title, text, button;
    GtkWidget *window; // null once destroyed
};
const std::vector<std::unique_ptr<DialogRecord>> &dialogs();
// Loads and initialises GTK+ once; false without a display (or without
// GTK+). Nothing else here loads it.
bool gui_available();
// One turn of GTK+'s main loop, where gui_available().
void gui_main_iteration();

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
