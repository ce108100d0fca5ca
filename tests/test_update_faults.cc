// SPDX-License-Identifier: BSD-2-Clause
// The tag update on a host whose file layer fails one operation: for every
// write, truncation and seek the update makes, a run in which just that one
// fails. Afterwards the file is byte for byte the old one or the new one, and
// the update says TRUE exactly when it is the new one.
#include "support/apetag.h"
#include "support/faulty_backend.h"

using namespace testing_support;
using orvane::TupleRef;

namespace {

// What one run leaves behind. The counts from a run without a fault tell the test how many
// operations of each kind there are to fail.
struct Outcome {
    gboolean ok;
    Bytes file;
    int count[FaultKinds];
};

// One update of `file` with `record`, failing the nth operation of `kind`
// (nth 0: none).
Outcome update(const Bytes &file, Tuple *record, FaultKind kind, int nth, bool nothing_written = false)
{
    auto bytes = std::make_shared<Bytes>(file);
    // A fresh copy for each run, shared with the handle so that the result can still be read once
    // the handle is closed.
    VFSFile *f = memory_file(bytes, true);
    FaultyBackend *counts = fail_nth(f, kind, nth, nothing_written);
    Outcome r{input()->update_song_tuple(record, f), {}, {}};
    // Copied while f is still open, because counts points to an object this function does not own.
    std::copy(std::begin(counts->count), std::end(counts->count), r.count);
    close_file(f);
    // Taken after the close, so anything written while closing is compared too.
    r.file = *bytes;
    return r;
}

TupleRef record(const std::map<int, std::string> &texts, int year)
{
    TupleRef t(orvane::tuple_new());
    for (auto &[f, s] : texts)
        orvane::tuple_associate_string(t.get(), f, nullptr, s.c_str());
    // A negative year leaves the field unset, so record({}, -1) gives a tuple with no fields at
    // all.
    if (year >= 0)
        orvane::tuple_associate_int(t.get(), FIELD_YEAR, nullptr, year);
    return t;
}

} // namespace

TEST(UpdateFaults, EveryFailedWriteTruncationOrSeekLeavesTheOldFileOrTheNew)
{
    const Bytes audio = ape_stream(3990, 400);
    const Bytes old_tag = build_tag({{{"Title", "old"}, {"Catalog", "kept"}, {"Artist", "someone"}}});
    struct File {
        const char *what;
        Bytes bytes;
    } files[] = {
        {"a tag with header, then ID3v1", concat({audio, old_tag, id3v1_tag("id3")})},
        {"no tag", audio},
        {"a version-1000 tag", concat({audio, build_tag({{{"Title", "old"}, {"Genre", "g"}}, 1000, false})})},
        {"a header-less version-2000 tag", concat({audio, build_tag({{{"Album", "a"}}, 2000, false})})},
        {"a tag of managed items only", concat({audio, build_tag({{{"Title", "old"}, {"Year", "1999"}}})})},
    };
    // The 300-byte title alone outweighs the texts of any old tag here, while the empty record
    // takes fields away.
    const TupleRef longer = record({{FIELD_TITLE, std::string(300, 't')}, {FIELD_ALBUM, "new album"}}, 2024);
    const TupleRef empty = record({}, -1);

    int runs = 0;
    for (const File &file : files) {
        for (Tuple *rec : {longer.get(), empty.get()}) {
            // The reference run: nth 0 fails nothing. It supplies both the expected new file and
            // the upper bounds for n below.
            const Outcome clean = update(file.bytes, rec, FaultKinds, 0);
            if (rec == empty.get() && file.bytes == audio) {
                // Nothing to remove and nothing to write.
                EXPECT_TRUE(clean.ok);
                EXPECT_EQ(clean.file, audio);
                continue;
            }
            ASSERT_TRUE(clean.ok) << file.what;
            // Were old and new equal, the checks below could not tell a finished update from an
            // undone one.
            ASSERT_NE(clean.file, file.bytes) << file.what;
            ASSERT_TRUE(std::equal(audio.begin(), audio.end(), clean.file.begin())) << file.what;
            for (int k = 0; k < FaultKinds; k++) {
                // With a count of zero the loop below would not run, and this kind would pass
                // untested.
                ASSERT_GT(clean.count[k], 0) << file.what << ": no " << fault_kind_names[k];
                for (int n = 1; n <= clean.count[k]; n++) {
                    for (bool nothing_written : {false, true}) {
                        // Only writes have two ways to fail. With 3 writes, 1 truncation and 4
                        // seeks, that makes 3 * 2 + 1 + 4 = 11 runs.
                        if (nothing_written && k != FaultWrite)
                            continue;
                        const Outcome r = update(file.bytes, rec, (FaultKind) k, n, nothing_written);
                        runs++;
                        const std::string where = std::string(file.what) + ", " + fault_kind_names[k] + " " +
                                                  std::to_string(n) + " of " + std::to_string(clean.count[k]);
                        if (r.ok)
                            EXPECT_EQ(r.file, clean.file) << where << ": TRUE, but not the new file";
                        else
                            EXPECT_EQ(r.file, file.bytes) << where << ": FALSE, but not the old file";
                    }
                }
            }
        }
    }
    // Five files with two records, less the skipped pair, give nine combinations; the total shows
    // that the loops really ran.
    EXPECT_GT(runs, 100);
}

TEST(UpdateFaults, AReadOnlyFileIsLeftAlone)
{
    // The title differs from the old one, so a refusal cannot be mistaken for having nothing to
    // change.
    const TupleRef edit = record({{FIELD_TITLE, "new"}}, -1);
    for (const Bytes &file : {ape_stream(3990, 400),
                              concat({ape_stream(3990, 400), build_tag({{{"Title", "old"}}})})}) {
        auto bytes = std::make_shared<Bytes>(file);
        VFSFile *f = memory_file(bytes, false);
        EXPECT_FALSE(input()->update_song_tuple(edit.get(), f));
        close_file(f);
        EXPECT_EQ(*bytes, file);
    }
}
