// SPDX-License-Identifier: BSD-2-Clause
#include "flac_writer.h"

#include "../host/full_io.h"

#include <FLAC++/decoder.h>
#include <FLAC++/encoder.h>
#include <FLAC/metadata.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace cli {

namespace {

// A metadata block's length is a 24-bit field.
const size_t FLAC_MAX_BLOCK = (1u << 24) - 1;
// Room left for tag edits later without rewriting the file, as flac leaves.
const unsigned PADDING_BYTES = 8192;
// Seek points every ten seconds, as flac makes them.
const unsigned SEEK_SPACING_SECONDS = 10;

// Two lowercase digits per byte, high nibble first: 0x3f gives "3f", and a 16-byte MD5 gives 32
// characters.
std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Assembled from bytes, so neither the host's byte order nor the pointer's alignment matters. The
// cast restores the sign: ff ff is 0xffff and becomes -1.
int16_t le16(const uint8_t *p) { return (int16_t) (uint16_t) (p[0] | (p[1] << 8)); }

// The metadata blocks the encoder is given; it does not take ownership.
struct Blocks {
    // Blocks in the order they are handed to the encoder. Each pointer is owned here and freed by
    // the destructor, so a block must not be deleted elsewhere.
    std::vector<FLAC__StreamMetadata *> list;
    ~Blocks()
    {
        for (FLAC__StreamMetadata *b : list)
            FLAC__metadata_object_delete(b);
    }
    // Null when libFLAC cannot allocate. A block enters the list at once, so callers that fail
    // while filling it need not free it.
    FLAC__StreamMetadata *add(FLAC__MetadataType type)
    {
        FLAC__StreamMetadata *b = FLAC__metadata_object_new(type);
        if (b)
            list.push_back(b);
        return b;
    }
};

std::string sha256(const void *data, size_t n)
{
    gchar *h = g_compute_checksum_for_data(G_CHECKSUM_SHA256, (const guchar *) data, n);
    // GLib returns null on failure, which becomes an empty string here, and g_free accepts null.
    std::string out = h ? h : "";
    g_free(h);
    return out;
}

// The block's fields from the record; why libFLAC refuses it, or nothing.
std::string fill_cuesheet(FLAC__StreamMetadata *cs, const FlacCueSheet &sheet)
{
    FLAC__StreamMetadata_CueSheet &c = cs->data.cue_sheet;
    if (sheet.catalog.size() >= sizeof c.media_catalog_number)
        return "a catalog number of more than 128 characters";
    memset(c.media_catalog_number, 0, sizeof c.media_catalog_number);
    memcpy(c.media_catalog_number, sheet.catalog.data(), sheet.catalog.size());
    c.lead_in = sheet.lead_in;
    c.is_cd = sheet.is_cd;
    for (size_t i = 0; i < sheet.tracks.size(); i++) {
        const FlacCueTrack &t = sheet.tracks[i];
        if (!FLAC__metadata_object_cuesheet_insert_blank_track(cs, (uint32_t) i))
            return "out of memory";
        FLAC__StreamMetadata_CueSheet_Track &out = c.tracks[i];
        out.offset = t.offset;
        out.number = (FLAC__byte) t.number;
        memset(out.isrc, 0, sizeof out.isrc);
        if (t.isrc.size() >= sizeof out.isrc)
            return "an ISRC of more than 12 characters";
        memcpy(out.isrc, t.isrc.data(), t.isrc.size());
        out.type = t.audio ? 0 : 1;
        out.pre_emphasis = t.pre_emphasis ? 1 : 0;
        for (size_t j = 0; j < t.indexes.size(); j++) {
            if (!FLAC__metadata_object_cuesheet_track_insert_blank_index(cs, (uint32_t) i, (uint32_t) j))
                return "out of memory";
            c.tracks[i].indices[j].number = (FLAC__byte) t.indexes[j].first;
            c.tracks[i].indices[j].offset = t.indexes[j].second;
        }
    }
    const char *violation = nullptr;
    if (!FLAC__metadata_object_cuesheet_is_legal(cs, c.is_cd, &violation))
        return violation ? violation : "libFLAC refuses it";
    return "";
}

FlacCueSheet read_cuesheet(const FLAC__StreamMetadata_CueSheet &c)
{
    FlacCueSheet out;
    out.present = true;
    out.catalog = std::string(c.media_catalog_number, strnlen(c.media_catalog_number, sizeof c.media_catalog_number));
    out.lead_in = c.lead_in;
    out.is_cd = c.is_cd != 0;
    for (uint32_t i = 0; i < c.num_tracks; i++) {
        const FLAC__StreamMetadata_CueSheet_Track &t = c.tracks[i];
        FlacCueTrack r;
        r.offset = t.offset;
        r.number = t.number;
        r.isrc = std::string(t.isrc, strnlen(t.isrc, sizeof t.isrc));
        r.audio = t.type == 0;
        r.pre_emphasis = t.pre_emphasis != 0;
        for (uint32_t j = 0; j < t.num_indices; j++)
            r.indexes.emplace_back(t.indices[j].number, t.indices[j].offset);
        out.tracks.push_back(std::move(r));
    }
    return out;
}

bool build_blocks(const FlacFormat &f, FlacMetadata &meta, Blocks &blocks, std::string *error)
{
    if (f.total_samples > 0) {
        // However long a header says the stream is, libFLAC keeps the points
        // to 32768, spacing them wider.
        FLAC__StreamMetadata *seek = blocks.add(FLAC__METADATA_TYPE_SEEKTABLE);
        if (!seek || !FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
                         seek, SEEK_SPACING_SECONDS * f.rate, f.total_samples)) {
            *error = "out of memory";
            return false;
        }
        // As metaflac adds them when it takes a cue sheet in: a point at each
        // index, so that a player finds a track's start at once.
        if (meta.cuesheet.present) {
            for (const FlacCueTrack &t : meta.cuesheet.tracks)
                for (const auto &[number, offset] : t.indexes)
                    if (t.offset + offset < f.total_samples &&
                        !FLAC__metadata_object_seektable_template_append_point(seek, t.offset + offset)) {
                        *error = "out of memory";
                        return false;
                    }
            if (!FLAC__metadata_object_seektable_template_sort(seek, /*compact=*/true)) {
                *error = "out of memory";
                return false;
            }
        }
    }
    if (meta.cuesheet.present) {
        FLAC__StreamMetadata *cs = blocks.add(FLAC__METADATA_TYPE_CUESHEET);
        std::string why = cs ? fill_cuesheet(cs, meta.cuesheet) : "out of memory";
        if (!why.empty()) {
            *error = "the cue sheet cannot be a CUESHEET block: " + why;
            return false;
        }
    }
    FLAC__StreamMetadata *vc = blocks.add(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (!vc) {
        *error = "out of memory";
        return false;
    }
    // Room for every comment at once, each entry put in place and the
    // block's length counted once: libFLAC's own calls count it anew over
    // every comment at each one, which for 32,768 comments took seconds.
    if (!FLAC__metadata_object_vorbiscomment_resize_comments(vc, (uint32_t) meta.comments.size())) {
        *error = "out of memory";
        return false;
    }
    FLAC__StreamMetadata_VorbisComment &comments = vc->data.vorbis_comment;
    uint32_t at = 0;
    for (const auto &[name, value] : meta.comments) {
        FLAC__StreamMetadata_VorbisComment_Entry entry;
        if (!FLAC__format_vorbiscomment_entry_name_is_legal(name.c_str()) ||
            !FLAC__format_vorbiscomment_entry_value_is_legal((const FLAC__byte *) value.data(),
                                                             (uint32_t) value.size()) ||
            value.find('\0') != std::string::npos) {
            *error = "the Vorbis comment " + name + " cannot be stored";
            return false;
        }
        if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name.c_str(), value.c_str())) {
            *error = "out of memory";
            return false;
        }
        free(comments.comments[at].entry); // the empty one the resize made
        comments.comments[at++] = entry;   // the block owns it now
    }
    vc->length = (FLAC__STREAM_METADATA_VORBIS_COMMENT_ENTRY_LENGTH_LEN +
                  FLAC__STREAM_METADATA_VORBIS_COMMENT_NUM_COMMENTS_LEN) / 8 +
                 comments.vendor_string.length;
    for (uint32_t i = 0; i < comments.num_comments; i++)
        vc->length += FLAC__STREAM_METADATA_VORBIS_COMMENT_ENTRY_LENGTH_LEN / 8 + comments.comments[i].length;
    if (vc->length > FLAC_MAX_BLOCK) {
        *error = "the Vorbis comments take more than a FLAC metadata block holds";
        return false;
    }
    for (FlacPicture &p : meta.pictures) {
        FLAC__StreamMetadata *pic = blocks.add(FLAC__METADATA_TYPE_PICTURE);
        if (!pic || !FLAC__metadata_object_picture_set_mime_type(pic, const_cast<char *>(p.mime.c_str()), true) ||
            !FLAC__metadata_object_picture_set_description(
                pic, (FLAC__byte *) const_cast<char *>(p.description.c_str()), true) ||
            !FLAC__metadata_object_picture_set_data(pic, (FLAC__byte *) const_cast<char *>(p.data.data()),
                                                    (FLAC__uint32) p.data.size(), true)) {
            *error = "out of memory";
            return false;
        }
        pic->data.picture.type = (FLAC__StreamMetadata_Picture_Type) p.type;
        pic->data.picture.width = p.width;
        pic->data.picture.height = p.height;
        pic->data.picture.depth = p.depth;
        pic->data.picture.colors = p.colors;
        const char *why = nullptr;
        if (!FLAC__metadata_object_picture_is_legal(pic, &why) || pic->length > FLAC_MAX_BLOCK) {
            *error = std::string("a picture cannot be stored: ") + (why ? why : "larger than a metadata block");
            return false;
        }
        // One copy of a picture is enough: the block's. The check needs only
        // its digest.
        p.digest = sha256(p.data.data(), p.data.size());
        std::string().swap(p.data);
    }
    FLAC__StreamMetadata *pad = blocks.add(FLAC__METADATA_TYPE_PADDING);
    if (!pad) {
        *error = "out of memory";
        return false;
    }
    pad->length = PADDING_BYTES;
    return true;
}

// Compares the fields and then the digests. A picture read back has only a digest; the wanted one
// has a digest if it went through the writer, and otherwise it is computed here from its data.
bool same_picture(const FlacPicture &got, const FlacPicture &want)
{
    return got.type == want.type && got.mime == want.mime && got.description == want.description &&
           got.width == want.width && got.height == want.height && got.depth == want.depth &&
           got.colors == want.colors && got.digest == (want.digest.empty() ? sha256(want.data.data(), want.data.size()) : want.digest);
}

} // namespace

bool FlacCueSheet::operator==(const FlacCueSheet &o) const
{
    if (present != o.present || catalog != o.catalog || lead_in != o.lead_in || is_cd != o.is_cd ||
        tracks.size() != o.tracks.size())
        return false;
    for (size_t i = 0; i < tracks.size(); i++) {
        const FlacCueTrack &a = tracks[i], &b = o.tracks[i];
        if (a.offset != b.offset || a.number != b.number || a.isrc != b.isrc || a.audio != b.audio ||
            a.pre_emphasis != b.pre_emphasis || a.indexes != b.indexes)
            return false;
    }
    return true;
}

std::string settle_cuesheet(FlacCueSheet &sheet, unsigned rate, uint64_t total_samples)
{
    const bool cd_rate = rate == 44100;
    sheet.present = true;
    sheet.lead_in = cd_rate ? 2 * 44100 : 0;
    sheet.tracks.emplace_back();
    FlacCueTrack &lead_out = sheet.tracks.back();
    lead_out.number = cd_rate ? 170 : 255;
    lead_out.offset = total_samples;
    std::string why;
    for (bool cd : {true, false}) {
        if (cd && !cd_rate)
            continue;
        sheet.is_cd = cd;
        Blocks probe;
        FLAC__StreamMetadata *cs = probe.add(FLAC__METADATA_TYPE_CUESHEET);
        why = cs ? fill_cuesheet(cs, sheet) : "out of memory";
        if (why.empty())
            return "";
    }
    return why;
}

// The first problem found is returned, and an empty string means the format can be used.
std::string flac_format_problem(const FlacFormat &f)
{
    if (f.channels < 1 || f.channels > 2)
        return std::to_string(f.channels) + " channels";
    if (!FLAC__format_sample_rate_is_valid(f.rate))
        return "a sample rate of " + std::to_string(f.rate) + " Hz cannot be stored in a FLAC file";
    if (f.level > 8)
        return "compression level " + std::to_string(f.level);
    // The stream info has 36 bits for the sample count, so the largest that fits is 68719476735.
    if (f.total_samples >= (1ull << 36))
        return "more samples than a FLAC stream info can count";
    return "";
}

// ---- writing ----

// The encoder's output goes through a buffer of our own, written with
// pwrite, so that every failed or short write is seen and named.
class FdStream : public FLAC::Encoder::Stream {
public:
    // The descriptor is only borrowed: nothing in this class closes it.
    explicit FdStream(int fd) : fd_(fd) { buf_.reserve(BUFFER); }
    // On failure the buffer is kept and err_ says why. An empty buffer succeeds without a system
    // call.
    bool flush()
    {
        if (!put(buf_.data(), buf_.size()))
            return false;
        buf_.clear();
        return true;
    }
    int write_errno() const { return err_; }

protected:
    ::FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t bytes, uint32_t,
                                                    uint32_t) override
    {
        // A failed write is final: later output is refused, so the encoder cannot carry on past a
        // hole in the file.
        if (err_)
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        // A large block (a picture) goes straight out rather than through a
        // second copy of it.
        if (bytes >= BUFFER)
            return flush() && put(buffer, bytes) ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                                 : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        // Here bytes is below BUFFER, so the buffer stays under twice that size before it is
        // flushed.
        buf_.insert(buf_.end(), buffer, buffer + bytes);
        if (buf_.size() >= BUFFER && !flush())
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    ::FLAC__StreamEncoderSeekStatus seek_callback(FLAC__uint64 offset) override
    {
        // The buffered bytes belong at the old position, so they must be written before at_ moves.
        // libFLAC seeks back like this to fill in the stream info and the seek table.
        if (!flush())
            return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
        at_ = offset;
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }
    ::FLAC__StreamEncoderTellStatus tell_callback(FLAC__uint64 *offset) override
    {
        *offset = at_ + buf_.size();
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }

private:
    bool put(const uint8_t *p, size_t len)
    {
        if (!orvane::pwrite_full(fd_, p, len, (off_t) at_)) {
            err_ = errno;
            return false;
        }
        at_ += len;
        return true;
    }
    static const size_t BUFFER = 256 * 1024;
    int fd_;
    uint64_t at_ = 0;
    std::vector<uint8_t> buf_;
    int err_ = 0;
};

struct FlacWriter::Impl {
    explicit Impl(int fd) : enc(fd) {}
    FdStream enc;
    // The encoder is given pointers to these blocks, and libFLAC fills in the seek table during
    // encoding, so they must live until the encoder has finished.
    Blocks blocks;
    unsigned channels = 2;
    // Set once finish() has been handed to libFLAC, whatever the result, so that the destructor
    // does not end the encoder a second time.
    bool finished = false;
};

// A meta that has been through here has no picture data left, so it cannot serve for writing a
// second file. The descriptor stays the caller's on success and on failure.
std::unique_ptr<FlacWriter> FlacWriter::create(int fd, const FlacFormat &f, FlacMetadata &meta,
                                               std::string *error)
{
    std::string problem = flac_format_problem(f);
    if (!problem.empty()) {
        *error = problem;
        return nullptr;
    }
    std::unique_ptr<FlacWriter> w(new FlacWriter);
    w->impl_ = std::make_unique<Impl>(fd);
    Impl &im = *w->impl_;
    im.channels = f.channels;
    if (!build_blocks(f, meta, im.blocks, error))
        return nullptr;
    FdStream &e = im.enc;
    // libFLAC accepts settings only before init(), and each setter returns false when it refuses,
    // so the chain stops at the first refusal.
    bool ok = e.is_valid() && e.set_channels(f.channels) && e.set_bits_per_sample(16) &&
              e.set_sample_rate(f.rate) && e.set_compression_level(f.level) &&
              // Rates the subset does not allow are still valid FLAC.
              e.set_streamable_subset(f.rate <= 655350) && e.set_total_samples_estimate(f.total_samples) &&
              e.set_metadata(im.blocks.list.data(), (uint32_t) im.blocks.list.size());
    if (!ok) {
        *error = "libFLAC refused the settings";
        return nullptr;
    }
    // The signature and metadata blocks already go out through the write callback here, so a bad
    // descriptor can fail at this point.
    FLAC__StreamEncoderInitStatus st = e.init();
    if (st != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        *error = std::string("libFLAC: ") + FLAC__StreamEncoderInitStatusString[st];
        // This status only says that the encoder failed; its state holds the actual cause.
        if (st == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
            *error += std::string(" (") + e.get_state().as_cstring() + ")";
        return nullptr;
    }
    return w;
}

FlacWriter::~FlacWriter()
{
    if (impl_ && !impl_->finished)
        impl_->enc.finish(); // its output is abandoned with the file
}

// Converts to the 32-bit samples libFLAC takes and encodes them. 4096 bytes of stereo are 4096 / 4
// = 1024 blocks, or 2048 values. After a failure, further calls return false and error() keeps the
// first reason.
bool FlacWriter::write(const uint8_t *pcm, size_t bytes)
{
    if (!error_.empty())
        return false;
    const unsigned ch = impl_->channels;
    const size_t blocks = bytes / (2 * ch);
    buffer_.resize(blocks * ch);
    for (size_t i = 0; i < blocks * ch; i++)
        buffer_[i] = le16(pcm + 2 * i);
    if (!impl_->enc.process_interleaved(buffer_.data(), (uint32_t) blocks)) {
        // A stored errno means the descriptor failed, which tells more than libFLAC's general
        // callback error.
        int e = impl_->enc.write_errno();
        error_ = e ? std::string(strerror(e)) : std::string("libFLAC: ") + impl_->enc.get_state().as_cstring();
        return false;
    }
    samples_ += blocks;
    return true;
}

// After a failed write() the encoder is left alone here, and the destructor ends it.
bool FlacWriter::finish()
{
    if (!error_.empty())
        return false;
    impl_->finished = true;
    bool ok = impl_->enc.finish();
    // finish() writes the stream info last, through the buffer.
    if (ok && !impl_->enc.flush())
        ok = false;
    if (!ok) {
        int e = impl_->enc.write_errno();
        error_ = e ? std::string(strerror(e)) : std::string("libFLAC could not finish the stream");
    }
    return ok;
}

// ---- checking ----

PcmDigest::PcmDigest(unsigned channels) : channels_(std::max(1u, channels)) {}

// A checksum is still open here when the last run was partial and segments() was not called.
PcmDigest::~PcmDigest()
{
    if (sum_)
        g_checksum_free((GChecksum *) sum_);
}

// Input may be cut anywhere, even inside a sample, since runs are counted in bytes. A stereo run
// is 65536 * 4 = 262144 bytes: adding 300000 closes one run and leaves 37856 in the next.
void PcmDigest::add(const uint8_t *pcm, size_t n)
{
    const uint64_t segment_bytes = SEGMENT_BLOCKS * 2 * channels_;
    while (n > 0) {
        // Created only when bytes arrive, so PCM that ends exactly on a run boundary yields no
        // extra digest of nothing.
        if (!sum_)
            sum_ = (struct _GChecksum *) g_checksum_new(G_CHECKSUM_MD5);
        size_t take = (size_t) std::min<uint64_t>(n, segment_bytes - in_segment_);
        g_checksum_update((GChecksum *) sum_, pcm, take);
        pcm += take;
        n -= take;
        in_segment_ += take;
        bytes_ += take;
        if (in_segment_ == segment_bytes) {
            // The string belongs to the checksum, so it is copied into the vector before the
            // checksum is freed. Reading it also closes the checksum to further updates.
            segments_.push_back(g_checksum_get_string((GChecksum *) sum_));
            g_checksum_free((GChecksum *) sum_);
            sum_ = nullptr;
            in_segment_ = 0;
        }
    }
}

// Closes a partial run the first time; later calls return the same list.
const std::vector<std::string> &PcmDigest::segments()
{
    if (sum_) {
        segments_.push_back(g_checksum_get_string((GChecksum *) sum_));
        g_checksum_free((GChecksum *) sum_);
        sum_ = nullptr;
        in_segment_ = 0;
    }
    return segments_;
}

struct FlacChecker::Impl : public FLAC::Decoder::File {
    Impl(FlacChecker &owner, const FlacFormat &f, const FlacMetadata &m)
        : c(owner), format(f), meta(m), got_pcm(f.channels)
    {
    }

    FlacChecker &c;
    FlacFormat format;
    const FlacMetadata &meta;
    bool opened = false, saw_info = false, saw_comments = false;
    uint64_t total = 0;
    FlacMetadata got;
    PcmDigest got_pcm;
    int cuesheets = 0;
    std::vector<uint8_t> bytes;
    // Points at check()'s argument, and is set only while the decoding there runs.
    const std::function<void(uint64_t)> *progress = nullptr;

    // Keeps the first reason, as later errors often follow from it.
    void fail(const std::string &why)
    {
        if (c.problem_.empty())
            c.problem_ = why;
    }

protected:
    ::FLAC__StreamDecoderWriteStatus write_callback(const ::FLAC__Frame *frame,
                                                    const FLAC__int32 *const buffer[]) override
    {
        const unsigned ch = frame->header.channels, n = frame->header.blocksize;
        if (ch != format.channels || frame->header.bits_per_sample != 16) {
            fail("a frame has " + std::to_string(ch) + " channels of " +
                 std::to_string(frame->header.bits_per_sample) + " bits");
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        // As the decoder gave them: 16-bit little-endian, interleaved.
        bytes.resize((size_t) n * ch * 2);
        uint8_t *p = bytes.data();
        for (unsigned i = 0; i < n; i++)
            for (unsigned k = 0; k < ch; k++) {
                uint16_t v = (uint16_t) (int16_t) buffer[k][i];
                *p++ = (uint8_t) v;
                *p++ = (uint8_t) (v >> 8);
            }
        got_pcm.add(bytes.data(), bytes.size());
        if (c.also_)
            c.also_->add(bytes.data(), bytes.size());
        c.blocks_ += n;
        if (progress && *progress)
            (*progress)(c.blocks_);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    void metadata_callback(const ::FLAC__StreamMetadata *m) override
    {
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
            saw_info = true;
            const auto &si = m->data.stream_info;
            total = si.total_samples;
            c.md5_ = hex(si.md5sum, 16);
            if (si.channels != format.channels || si.sample_rate != format.rate || si.bits_per_sample != 16)
                fail("the stream info says " + std::to_string(si.channels) + " channels, " +
                     std::to_string(si.sample_rate) + " Hz, " + std::to_string(si.bits_per_sample) + " bits");
        } else if (m->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
            if (saw_comments)
                fail("two Vorbis comment blocks");
            saw_comments = true;
            const auto &vc = m->data.vorbis_comment;
            for (uint32_t i = 0; i < vc.num_comments; i++) {
                const auto &e = vc.comments[i];
                std::string s((const char *) e.entry, e.length);
                size_t eq = s.find('=');
                got.comments.emplace_back(s.substr(0, eq), eq == std::string::npos ? "" : s.substr(eq + 1));
            }
        } else if (m->type == FLAC__METADATA_TYPE_CUESHEET) {
            cuesheets++;
            got.cuesheet = read_cuesheet(m->data.cue_sheet);
        } else if (m->type == FLAC__METADATA_TYPE_PICTURE) {
            const auto &p = m->data.picture;
            FlacPicture q;
            q.type = (uint32_t) p.type;
            q.mime = p.mime_type;
            q.description = (const char *) p.description;
            q.width = p.width;
            q.height = p.height;
            q.depth = p.depth;
            q.colors = p.colors;
            // Only the digest is kept of a picture read back.
            q.digest = sha256(p.data, p.data_length);
            got.pictures.push_back(std::move(q));
        }
    }
    void error_callback(::FLAC__StreamDecoderErrorStatus status) override
    {
        fail(std::string("libFLAC: ") + FLAC__StreamDecoderErrorStatusString[status] + " near block " +
             std::to_string(c.blocks_));
    }
};

FlacChecker::FlacChecker(const std::string &path, const FlacFormat &format, const FlacMetadata &meta)
    : FlacChecker(fopen(path.c_str(), "rb"), format, meta)
{
}

FlacChecker::FlacChecker(FILE *file, const FlacFormat &format, const FlacMetadata &meta)
    : impl_(std::make_unique<Impl>(*this, format, meta))
{
    Impl &d = *impl_;
    if (!file) {
        problem_ = std::string("libFLAC cannot open it: ") + strerror(errno);
        return;
    }
    d.set_md5_checking(true);
    d.set_metadata_respond(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    d.set_metadata_respond(FLAC__METADATA_TYPE_PICTURE);
    d.set_metadata_respond(FLAC__METADATA_TYPE_CUESHEET);
    // libFLAC closes the stream when it is done with it, also after a failed
    // start.
    FLAC__StreamDecoderInitStatus st = d.init(file);
    if (st != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        problem_ = std::string("libFLAC cannot open it: ") + FLAC__StreamDecoderInitStatusString[st];
        return;
    }
    d.opened = true;
}

FlacChecker::~FlacChecker()
{
    // Needed when check() was not run: it ends the decoder and closes the file.
    if (impl_->opened)
        impl_->finish();
}

bool FlacChecker::check(PcmDigest &expected, const std::function<void(uint64_t)> &progress)
{
    Impl &d = *impl_;
    if (!d.opened)
        return false;
    d.progress = &progress;
    if (!d.process_until_end_of_stream())
        d.fail(std::string("libFLAC: ") + d.get_state().as_cstring());
    d.progress = nullptr;
    if (problem_.empty() && !d.saw_info)
        problem_ = "no stream info";
    if (problem_.empty() && d.get_state() != FLAC__STREAM_DECODER_END_OF_STREAM)
        problem_ = std::string("libFLAC stopped: ") + d.get_state().as_cstring();
    const uint64_t want = expected.bytes() / (2 * expected.channels());
    if (problem_.empty() && blocks_ != want)
        problem_ = "the file holds " + std::to_string(blocks_) + " blocks, the decode gave " + std::to_string(want);
    if (problem_.empty() && d.total != blocks_)
        problem_ = "the stream info counts " + std::to_string(d.total) + " blocks, the file holds " +
                   std::to_string(blocks_);
    if (problem_.empty()) {
        const std::vector<std::string> &a = d.got_pcm.segments(), &b = expected.segments();
        for (size_t i = 0; i < a.size() && i < b.size(); i++)
            if (a[i] != b[i]) {
                uint64_t from = i * PcmDigest::SEGMENT_BLOCKS;
                problem_ = "blocks " + std::to_string(from) + " to " +
                           std::to_string(std::min(from + PcmDigest::SEGMENT_BLOCKS, blocks_) - 1) +
                           " differ from what the decoder gave";
                break;
            }
    }
    if (problem_.empty() && md5_ == std::string(32, '0') && blocks_ > 0)
        problem_ = "the stream info holds no MD5 signature";
    d.opened = false;
    // With MD5 checking on, finish() is false when the signature does not
    // match the decoded audio.
    if (!d.finish() && problem_.empty())
        problem_ = "the MD5 signature does not match the decoded audio";
    if (problem_.empty() && !d.saw_comments)
        problem_ = "no Vorbis comment block";
    if (problem_.empty() && d.got.comments != d.meta.comments)
        problem_ = "the Vorbis comments read back differ from those written";
    bool same = d.got.pictures.size() == d.meta.pictures.size();
    for (size_t i = 0; same && i < d.got.pictures.size(); i++)
        same = same_picture(d.got.pictures[i], d.meta.pictures[i]);
    if (problem_.empty() && !same)
        problem_ = "the pictures read back differ from those written";
    if (problem_.empty() && (d.cuesheets > 1 || !(d.got.cuesheet == d.meta.cuesheet)))
        problem_ = "the CUESHEET block read back differs from the one written";
    return problem_.empty();
}

} // namespace cli
