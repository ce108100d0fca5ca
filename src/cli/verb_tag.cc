// tag: edits a file's metadata record and has the plug-in write it back.
#include "plugin_api.h"

#include "../host/file_update.h"
#include "../host/tuple.h"
#include "../host/vfs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

namespace {

struct Editable {
    const char *name; // option --NAME and --clear NAME
    gint field;
    bool number;
};

const Editable editable[] = {
    {"title", FIELD_TITLE, false},     {"artist", FIELD_ARTIST, false},
    {"album", FIELD_ALBUM, false},     {"comment", FIELD_COMMENT, false},
    {"genre", FIELD_GENRE, false},     {"year", FIELD_YEAR, true},
    {"track", FIELD_TRACK_NUMBER, true},
};

int parse_number(const std::string &option, const std::string &text)
{
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        throw cli::UsageError{option + " needs a whole number, not '" + text + "'"};
    return (int) v;
}

// A text option's value as UTF-8, converted from the locale's character set.
// The C locale's is plain ASCII, which UTF-8 extends: there the text is taken
// as UTF-8, as most programs do. Bytes that are not text in that set are
// refused rather than written into the tag as they stand.
std::string command_line_text(const std::string &option, const std::string &value)
{
    const char *charset = nullptr;
    const bool utf8 = g_get_charset(&charset);
    const std::string name = charset ? charset : "";
    if (utf8 || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII") {
        if (!g_utf8_validate(value.data(), (gssize) value.size(), nullptr))
            throw cli::UsageError{option + " needs text, and its value is not valid UTF-8"};
        return value;
    }
    gchar *out = g_convert(value.data(), (gssize) value.size(), "UTF-8", name.c_str(), nullptr,
                           nullptr, nullptr);
    if (!out)
        throw cli::UsageError{option + " needs text, and its value is not valid in the locale's " +
                              name};
    std::string text = out;
    g_free(out);
    return text;
}

// The tag the file now holds, one "Key: text" line per item.
void print_tag(cli::Context &ctx, VFSFile *f)
{
    orvane::vfs_rewind(f);
    mowgli_dictionary_t *tag = cli::plugin_api(ctx).parse_tag(f);
    if (!tag || mowgli_dictionary_size(tag) == 0) {
        printf("  (no tag)\n");
    } else {
        mowgli_dictionary_iteration_state_t st;
        for (mowgli_dictionary_foreach_start(tag, &st); st.cur; mowgli_dictionary_foreach_next(tag, &st))
            printf("  %s: %s\n", st.cur->key, (const char *) st.cur->data);
    }
    // The values were allocated by the plug-in's GLib, which is ours too.
    mowgli_dictionary_destroy(tag, [](mowgli_dictionary_elem_t *e, void *) { g_free(e->data); }, nullptr);
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    std::vector<std::string> valued = {"--clear", "--charset"};
    for (const Editable &e : editable)
        valued.push_back(std::string("--") + e.name);
    cli::Args args(argv, {}, valued);
    if (args.positional().size() != 1)
        throw cli::UsageError{"tag takes exactly one FILE"};
    const std::string &path = args.positional()[0];

    std::vector<const Editable *> cleared;
    for (const std::string &name : args.values("--clear")) {
        const Editable *found = nullptr;
        for (const Editable &e : editable)
            if (name == e.name)
                found = &e;
        if (!found)
            throw cli::UsageError{"--clear takes title, artist, album, comment, genre, year or track, not '" +
                                  name + "'"};
        if (args.has(std::string("--") + name))
            throw cli::UsageError{"--" + name + " and --clear " + name + " contradict each other"};
        cleared.push_back(found);
    }
    std::map<std::string, std::string> texts;
    for (const Editable &e : editable) {
        std::string option = std::string("--") + e.name;
        if (!args.has(option))
            continue;
        if (e.number)
            parse_number(option, args.value(option));
        else
            texts[option] = command_line_text(option, args.value(option));
    }
    cli::use_charsets(args.values("--charset"));

    // The record is read and the tag written under the file's lock, so that
    // an edit made meanwhile by another program is neither lost nor undone;
    // an interrupted update leaves the file as it was.
    InputPlugin *ip = ctx.plugin().input();
    std::string err;
    std::unique_ptr<orvane::FileUpdate> update = orvane::FileUpdate::begin(path, err);
    if (!update) {
        cli::error(err);
        return 1;
    }
    VFSFile *f = update->file();
    gchar *name = const_cast<gchar *>(path.c_str());
    if (!ip->is_our_file_from_vfs || !ip->is_our_file_from_vfs(name, f)) {
        cli::error(path + ": not a Monkey's Audio file (the plug-in does not recognise it); not tagged");
        return 1;
    }
    orvane::vfs_rewind(f);
    orvane::TupleRef tuple(ip->probe_for_tuple ? ip->probe_for_tuple(name, f) : ip->get_song_tuple(name));
    if (!tuple) {
        cli::error(path + ": the plug-in cannot describe it; not tagged");
        return 1;
    }
    for (const Editable &e : editable) {
        std::string option = std::string("--") + e.name;
        if (!args.has(option))
            continue;
        if (e.number)
            orvane::tuple_associate_int(tuple.get(), e.field, nullptr,
                                        parse_number(option, args.value(option)));
        else
            orvane::tuple_associate_string(tuple.get(), e.field, nullptr, texts[option].c_str());
    }
    for (const Editable *e : cleared)
        orvane::tuple_disassociate(tuple.get(), e->field, nullptr);

    orvane::vfs_rewind(f);
    if (!ip->update_song_tuple(tuple.get(), f)) {
        std::string undo;
        bool back = update->rollback(undo);
        cli::error(path + ": the plug-in could not update the tag; " +
                   (back ? std::string("the file is unchanged") : undo));
        return 1;
    }
    if (!update->commit(err)) {
        cli::error(err);
        return 1;
    }
    if (!update->warning().empty())
        cli::error(update->warning());
    printf("%s: tag written\n", path.c_str());
    print_tag(ctx, f);
    return 0;
}

cli::Registrar reg({"tag", "edit a file's title, artist, album, comment, genre, year or track",
                    "usage: orvane-host tag FILE [--title T] [--artist A] [--album A]\n"
                    "                           [--comment C] [--genre G] [--year N]\n"
                    "                           [--track N] [--clear FIELD]...\n"
                    "                           [--charset SETS]\n"
                    "\n"
                    "Starts from the record the plug-in makes for FILE (get_song_tuple),\n"
                    "applies the edits, and hands the record and a read-write handle on FILE\n"
                    "to the plug-in's update_song_tuple, which rewrites the APEv2 tag: the\n"
                    "seven items above come from the record, every other item stays as it\n"
                    "was. Then prints the items the file's tag holds, as \"Key: text\".\n"
                    "\n"
                    "  --title, --artist, --album, --comment, --genre TEXT   set the text,\n"
                    "                        given in the locale's character set (UTF-8 in\n"
                    "                        the C locale); bytes that are not text there\n"
                    "                        are a usage error\n"
                    "  --year N, --track N   set the number (a negative one removes the item)\n"
                    "  --clear FIELD         remove title, artist, album, comment, genre,\n"
                    "                        year or track; may be repeated\n"
                    "  --charset SETS        the character sets the old tag's text may be in\n"
                    "                        when it is a version-1 tag, tried in order\n"
                    "                        before the locale's and ISO-8859-1\n"
                    "                        (GB18030:CP1251; may be repeated); in place of\n"
                    "                        the ORVANE_CHARSETS setting\n"
                    "\n"
                    "FILE is refused, untouched, unless the plug-in recognises it as Monkey's\n"
                    "Audio. The edit holds FILE's lock (flock) from reading the record to\n"
                    "writing the tag, so edits made at the same time happen one after the\n"
                    "other. Before a byte changes, what the edit would destroy is saved in\n"
                    "a rollback record beside FILE (.orvane-rollback-INODE); an edit that\n"
                    "fails or is interrupted (killed, disk full, power lost) leaves FILE as\n"
                    "it was, put back at once or on its next open.\n"
                    "\n"
                    "Exit status: 0 when the tag was written, 1 when FILE is not Monkey's\n"
                    "Audio, cannot be opened for writing, or the update failed (FILE is then\n"
                    "unchanged), 2 on a usage error.\n",
                    run});

} // namespace
