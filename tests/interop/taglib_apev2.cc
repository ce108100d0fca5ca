// SPDX-License-Identifier: BSD-2-Clause
// The APEv2 tag of a Monkey's Audio file as TagLib reads and writes it, for
// the interoperation tests.
//   taglib_apev2 dump FILE    one line per item: KIND<TAB>KEY<TAB>READ-ONLY<TAB>HEX
//                             (text and links: the values NUL-separated as
//                             UTF-8; binary: the bytes)
//   taglib_apev2 write FILE   the same lines from standard input become the
//                             file's items, in place of those it had
//   taglib_apev2 properties FILE   TagLib's dictionary of the tag, as players
//                             built on it show it: KEY<TAB>HEX, the values
//                             NUL-separated (YEAR there is DATE, TRACK is
//                             TRACKNUMBER; binary items and links are left out)
#include "../support/hex.h"

#include <taglib/apefile.h>
#include <taglib/apeitem.h>
#include <taglib/apetag.h>
#include <taglib/tpropertymap.h>

#include <cstdio>
#include <iostream>
#include <string>

using testing_support::hex;
using testing_support::unhex;

namespace {

const char *kind(TagLib::APE::Item::ItemTypes t)
{
    switch (t) {
    case TagLib::APE::Item::Binary: return "binary";
    case TagLib::APE::Item::Locator: return "link";
    default: return "text";
    }
}

std::string joined(const TagLib::StringList &values)
{
    std::string out;
    for (unsigned i = 0; i < values.size(); i++)
        out += (i ? std::string(1, '\0') : std::string()) + values[i].to8Bit(true);
    return out;
}

int dump(TagLib::APE::File &file)
{
    TagLib::APE::Tag *tag = file.APETag(false);
    if (!tag)
        return 0;
    for (const auto &entry : tag->itemListMap()) {
        const TagLib::APE::Item &item = entry.second;
        std::string value;
        if (item.type() == TagLib::APE::Item::Binary) {
            const TagLib::ByteVector b = item.binaryData();
            value.assign(b.data(), b.size());
        } else if (item.type() == TagLib::APE::Item::Locator) {
            // TagLib keeps a locator as bytes.
            const TagLib::ByteVector b = item.value();
            value.assign(b.data(), b.size());
        } else {
            value = joined(item.values());
        }
        printf("%s\t%s\t%d\t%s\n", kind(item.type()), item.key().to8Bit(true).c_str(), item.isReadOnly() ? 1 : 0,
               hex(value).c_str());
    }
    return 0;
}

int properties(TagLib::APE::File &file)
{
    TagLib::APE::Tag *tag = file.APETag(false);
    if (!tag)
        return 0;
    for (const auto &entry : tag->properties())
        printf("%s\t%s\n", entry.first.to8Bit(true).c_str(), hex(joined(entry.second)).c_str());
    return 0;
}

int write(TagLib::APE::File &file)
{
    TagLib::APE::Tag *tag = file.APETag(true);
    const TagLib::StringList keys = [&] {
        TagLib::StringList k;
        for (const auto &entry : tag->itemListMap())
            k.append(entry.first);
        return k;
    }();
    for (const TagLib::String &k : keys)
        tag->removeItem(k);
    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos || t3 == std::string::npos)
            return 2;
        const std::string k = line.substr(0, t1), key = line.substr(t1 + 1, t2 - t1 - 1);
        const std::string value = unhex(line.substr(t3 + 1));
        const TagLib::String name(key, TagLib::String::UTF8);
        if (k == "binary") {
            tag->setItem(name, TagLib::APE::Item(name, TagLib::ByteVector(value.data(), (unsigned) value.size()), true));
            continue;
        }
        TagLib::StringList values;
        size_t pos = 0;
        for (;;) {
            const size_t nul = value.find('\0', pos);
            values.append(TagLib::String(value.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos),
                                         TagLib::String::UTF8));
            if (nul == std::string::npos)
                break;
            pos = nul + 1;
        }
        // A link is made from its bytes: TagLib keeps a locator's value there.
        TagLib::APE::Item item = k == "link"
                                     ? TagLib::APE::Item(name, TagLib::ByteVector(value.data(), (unsigned) value.size()), true)
                                     : TagLib::APE::Item(name, values);
        if (k == "link")
            item.setType(TagLib::APE::Item::Locator);
        item.setReadOnly(line.substr(t2 + 1, t3 - t2 - 1) == "1");
        tag->setItem(name, item);
    }
    return file.save() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    TagLib::APE::File file(argv[2]);
    if (!file.isValid()) {
        fprintf(stderr, "TagLib cannot open %s\n", argv[2]);
        return 1;
    }
    const std::string what = argv[1];
    return what == "dump" ? dump(file) : what == "write" ? write(file) : what == "properties" ? properties(file) : 2;
}
