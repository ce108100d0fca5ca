// SPDX-License-Identifier: BSD-2-Clause
#include "album.h"

#include "decoding.h"
#include "plugin_api.h"
#include "tag_items.h"

#include "../host/vfs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace cli::album {

namespace {

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool ends_with_cue(const std::string &name)
{
    return name.size() > 4 && g_ascii_strcasecmp(name.c_str() + name.size() - 4, ".cue") == 0;
}

// Whether the text is all spaces and line ends.
bool blank_text(const std::string &s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// A sheet file's bytes; false, with why, where it cannot be one.
bool read_sheet_file(const std::string &path, std::string &bytes, std::string &error)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open it: " + system_reason(errno);
        return false;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        error = "not a file";
        return false;
    }
    bytes.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        if (bytes.size() + n > MAX_SHEET_BYTES) {
            fclose(f);
            error = "larger than a cue sheet can be (" + std::to_string(MAX_SHEET_BYTES >> 20) + " MiB)";
            return false;
        }
        bytes.append(buf, n);
    }
    const bool failed = ferror(f);
    const int err = errno;
    fclose(f);
    if (failed) {
        error = "cannot read it: " + system_reason(err);
        return false;
    }
    return true;
}

// The text of the tag's Cuesheet item, or empty.
std::string embedded_sheet(Context &ctx, const std::string &image)
{
    VFSFile *f = open_file(image);
    if (!f)
        return "";
    std::string sheet, why;
    tags::each_item(
        plugin_api(ctx), f,
        [&](APETagItem &i) {
            tags::Item item{i.key, i.flags, ""};
            if (sheet.empty() && tags::same_key(i.key, "Cuesheet") && tags::kind_of(item) == tags::Kind::Text) {
                // A text item's values are NUL-separated; a sheet is one.
                const char *v = (const char *) i.value;
                sheet.assign(v, strnlen(v, i.size));
            }
        },
        why);
    orvane::host_table()->vfs_fclose(f);
    return blank_text(sheet) ? "" : sheet;
}

std::vector<std::string> cue_files_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d))
        if (ends_with_cue(e->d_name))
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool is_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

Found find_sheet(Context &ctx, const std::string &image, const std::string &cue_option)
{
    Found found;
    if (!cue_option.empty()) {
        found.from = Found::OPTION;
        found.path = cue_option;
        read_sheet_file(cue_option, found.bytes, found.error);
        return found;
    }
    found.bytes = embedded_sheet(ctx, image);
    if (!found.bytes.empty()) {
        found.from = Found::EMBEDDED;
        return found;
    }
    const std::string dir = dir_of(image), local_dir = image.find('/') == std::string::npos ? "" : dir + "/";
    const std::string stem = stem_of(base_of(image));
    const std::vector<std::string> names = cue_files_in(dir);
    // NAME.cue, or NAME.CUE where that is all there is.
    std::string beside;
    for (const std::string &n : names)
        if (stem_of(n) == stem && is_file(local_dir + n) && (beside.empty() || n == stem + ".cue"))
            beside = n;
    if (!beside.empty()) {
        found.from = Found::BESIDE;
        found.path = local_dir + beside;
        read_sheet_file(found.path, found.bytes, found.error);
        return found;
    }
    std::vector<std::string> naming;
    std::string bytes_of_one;
    for (const std::string &n : names) {
        std::string bytes, text, charset, why;
        if (!read_sheet_file(local_dir + n, bytes, why) || !cue::decode_text(bytes, text, charset, why))
            continue;
        for (const std::string &f : cue::file_names(text))
            if (names_image(f, image)) {
                naming.push_back(n);
                bytes_of_one = bytes;
                break;
            }
    }
    if (naming.size() == 1) {
        found.from = Found::FOLDER;
        found.path = local_dir + naming[0];
        found.bytes = bytes_of_one;
    } else if (naming.size() > 1) {
        std::string list;
        for (size_t i = 0; i < naming.size(); i++)
            list += (i ? (i + 1 == naming.size() ? " and " : ", ") : "") + naming[i];
        found.error = "the cue sheets " + list + " in its folder all name it; --cue says which is its";
    }
    return found;
}

bool image_format(Context &ctx, const std::string &image, ImageFormat &format, std::string &why)
{
    VFSFile *f = open_input(image, why);
    if (!f)
        return false;
    InputPlugin *ip = ctx.plugin().input();
    if (!ip->is_our_file_from_vfs(const_cast<gchar *>(image.c_str()), f)) {
        why = unrecognised_verdict(plugin_api(ctx), f).text;
        orvane::host_table()->vfs_fclose(f);
        return false;
    }
    const PluginApi &api = plugin_api(ctx);
    APEContext c;
    memset(&c, 0, sizeof c);
    orvane::vfs_rewind(f);
    const bool ok = api.ape_read_header(&c, f, 1) == 0;
    if (ok) {
        format.rate = c.samplerate;
        format.channels = c.channels;
        format.blocks = announced_blocks(c);
    } else {
        why = header_failure_reason(api, c);
    }
    api.ape_read_close(&c);
    orvane::host_table()->vfs_fclose(f);
    return ok;
}

Loaded load(Context &ctx, const std::string &image, const std::string &cue_option, const ImageFormat &format,
            Pregaps pregaps, Album &album, std::string &error)
{
    album.found = find_sheet(ctx, image, cue_option);
    const Found &f = album.found;
    if (f.from == Found::NONE && f.error.empty())
        return Loaded::NONE;
    std::string why;
    if (!f.error.empty()) {
        error = (f.from == Found::NONE ? std::string("cue sheet") : f.name()) + ": " + f.error;
        return Loaded::BAD;
    }
    if (!cue::decode_text(f.bytes, album.text, album.charset, why) || !cue::parse(album.text, album.sheet, why) ||
        !place(album, image, format, pregaps, why)) {
        error = f.name() + ", " + why;
        return Loaded::BAD;
    }
    return Loaded::OK;
}

} // namespace cli::album
