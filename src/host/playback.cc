// SPDX-License-Identifier: BSD-2-Clause
#include "playback.h"

#include <atomic>
#include <cstring>

namespace orvane {

namespace {

std::mutex current_lock;
Playback *current_playback = nullptr;

} // namespace

// Counts a transport call while it runs, so that finish() does not reap the
// thread while a stop may still be joining it.
struct Playback::Control {
    explicit Control(Playback &playback) : p(playback)
    {
        std::lock_guard<std::mutex> l(p.m_);
        p.in_control_++;
    }
    ~Control()
    {
        std::lock_guard<std::mutex> l(p.m_);
        p.in_control_--;
        // Notifying with m_ still held keeps finish(), and a destructor behind it, from going
        // ahead while cv_ is in use.
        p.cv_.notify_all();
    }
    Playback &p;
};

Playback::Playback(InputPlugin *ip, std::string uri, Output &out) : ip_(ip), uri_(std::move(uri)), out_(out)
{
    output_record_.description = const_cast<gchar *>("host output");
    output_record_.open_audio = cb_open_audio;
    output_record_.write_audio = cb_write_audio;
    output_record_.close_audio = cb_close_audio;
    output_record_.flush = cb_flush;
    output_record_.pause = cb_pause;
    output_record_.output_time = cb_output_time;
    output_record_.written_time = cb_output_time;

    // This points into uri_, which therefore must not change while the plug-in can read the
    // record.
    record_.filename = const_cast<gchar *>(uri_.c_str());
    record_.plugin = ip_;
    record_.output = &output_record_;
    record_.set_pb_ready = cb_set_pb_ready;
    record_.set_params = cb_set_params;
    record_.pass_audio = cb_pass_audio;
    record_.host_data = this;
}

Playback::~Playback() { finish(); }

bool Playback::start(std::string *error)
{
    {
        std::lock_guard<std::mutex> l(current_lock);
        if (current_playback || started_) {
            if (error)
                *error = "another playback is under way";
            return false;
        }
        // Claimed before the thread exists, because play_file may call open_audio at once and
        // cb_open_audio finds its playback only here.
        current_playback = this;
    }
    GError *err = nullptr;
    // The thread comes from GLib so that the plug-in's stop can join it.
    thread_ = g_thread_try_new("playback", thread_main, this, &err);
    if (!thread_) {
        if (error)
            *error = err ? err->message : "cannot make the playback thread";
        if (err)
            g_error_free(err);
        std::lock_guard<std::mutex> l(current_lock);
        current_playback = nullptr;
        return false;
    }
    // Our own reference keeps the thread record readable after a join.
    g_thread_ref(thread_);
    record_.thread = thread_;
    started_ = true;
    return true;
}

gpointer Playback::thread_main(gpointer self)
{
    auto *p = static_cast<Playback *>(self);
    // m_ is not held here: the callbacks play_file makes take it themselves, and it is not
    // recursive.
    p->ip_->play_file(&p->record_);
    std::lock_guard<std::mutex> l(p->m_);
    // play_file is over: the record is the host's again.
    p->st_.finished = true;
    p->st_.error = p->record_.error;
    p->st_.eof = p->record_.eof;
    p->st_.playing = p->record_.playing;
    p->cv_.notify_all();
    return nullptr;
}

void Playback::pause(bool paused)
{
    // The guard holds m_ only while it changes the count, so the plug-in can reach cb_pause from
    // here without deadlock. A null entry in the descriptor makes the call do nothing.
    Control c(*this);
    if (ip_->pause)
        ip_->pause(&record_, paused ? 1 : 0);
}

void Playback::seek(int seconds)
{
    Control c(*this);
    if (ip_->seek)
        ip_->seek(&record_, seconds);
}

void Playback::mseek(unsigned long ms)
{
    Control c(*this);
    if (ip_->mseek)
        ip_->mseek(&record_, (gulong) ms);
}

void Playback::stop()
{
    Control c(*this);
    if (ip_->stop)
        ip_->stop(&record_);
}

Playback::Status Playback::status() const
{
    std::lock_guard<std::mutex> l(m_);
    return st_;
}

bool Playback::wait_until(const std::function<bool(const Status &)> &pred,
                          std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> l(m_);
    // pred runs with m_ held, so it must not call status() or another method that locks m_; it is
    // looked at once before any waiting.
    return cv_.wait_for(l, timeout, [&] { return pred(st_); });
}

bool Playback::wait_finished(std::chrono::milliseconds timeout) const
{
    return wait_until([](const Status &s) { return s.finished; }, timeout);
}

void Playback::finish()
{
    if (!started_ || reaped_)
        return;
    {
        // There is no timeout and no stop request: destroying a playback whose play_file is still
        // running blocks until that returns.
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return st_.finished && in_control_ == 0; });
    }
    // g_thread_join clears a thread's joinable mark once it has reaped it.
    // The plug-in's stop joins only a playback it found running, so a thread
    // whose playback ended by itself is still joinable here and is reaped by
    // the host.
    joined_by_plugin_ = !thread_->joinable;
    if (!joined_by_plugin_)
        g_thread_join(thread_);
    g_thread_unref(thread_);
    thread_ = nullptr;
    reaped_ = true;
    // The slot is freed last, so another playback cannot start before this thread is reaped.
    std::lock_guard<std::mutex> l(current_lock);
    if (current_playback == this)
        current_playback = nullptr;
}

Playback *Playback::current()
{
    std::lock_guard<std::mutex> l(current_lock);
    return current_playback;
}

// The caller holds m_. At 44100 Hz stereo, 176400 bytes a second, a flush to 10000 ms followed by
// 88200 bytes gives 10500. Before an open the rate is 0 and only the flush base counts.
void Playback::update_position()
{
    int64_t bytes_per_second = (int64_t) st_.rate * st_.nch * 2;
    st_.position_ms = flush_base_ms_ +
                      (bytes_per_second > 0 ? (int64_t) (bytes_since_flush_ * 1000 / (uint64_t) bytes_per_second) : 0);
}

bool Playback::write(const void *data, int length)
{
    {
        // Counted before the output gets the data, as a paced output may sleep in its write; the
        // position therefore includes a chunk still being written, or one that was refused.
        std::lock_guard<std::mutex> l(m_);
        st_.chunks++;
        if (length > 0) {
            st_.bytes += (uint64_t) length;
            bytes_since_flush_ += (uint64_t) length;
        }
        update_position();
        cv_.notify_all();
    }
    bool ok = out_.write(data, length);
    if (!ok) {
        std::lock_guard<std::mutex> l(m_);
        if (!st_.output_failed) {
            st_.output_failed = true;
            st_.output_error = out_.error();
        }
        cv_.notify_all();
    }
    return ok;
}

// ---- the playback record's callbacks ----

void Playback::cb_set_pb_ready(InputPlayback *pb)
{
    auto *p = static_cast<Playback *>(pb->host_data);
    std::lock_guard<std::mutex> l(p->m_);
    p->st_.ready = true;
    p->st_.ready_calls++;
    p->cv_.notify_all();
}

void Playback::cb_set_params(InputPlayback *pb, gchar *title, gint length, gint rate, gint freq, gint nch)
{
    auto *p = static_cast<Playback *>(pb->host_data);
    std::lock_guard<std::mutex> l(p->m_);
    p->st_.params_calls++;
    // The text stays the plug-in's; the host keeps a copy.
    p->st_.title = title ? title : "";
    p->st_.length_ms = length;
    // The rate given here is kept as the bitrate. The sample rate and channels that
    // update_position() uses come from cb_open_audio, so freq and nch are dropped.
    p->st_.bitrate = rate;
    (void) freq;
    (void) nch;
    p->cv_.notify_all();
}

void Playback::cb_pass_audio(InputPlayback *pb, AFormat fmt, gint nch, gint length, gpointer data, gint *going)
{
    (void) fmt;
    (void) nch;
    auto *p = static_cast<Playback *>(pb->host_data);
    // An output that fails for good ends the playback: the loop reads its
    // running flag again after this call.
    if (!p->write(data, length) && going)
        *going = 0;
}

// ---- the output plug-in record's callbacks ----

gint Playback::cb_open_audio(AFormat fmt, gint rate, gint nch)
{
    Playback *p = current();
    if (!p)
        return 0;
    bool ok = p->out_.open(fmt, rate, nch);
    std::lock_guard<std::mutex> l(p->m_);
    p->st_.open_calls++;
    if (ok) {
        p->st_.opened = true;
        p->st_.rate = rate;
        p->st_.nch = nch;
        // A new open starts the position again at 0, while st_.bytes goes on counting over the
        // whole playback.
        p->flush_base_ms_ = 0;
        p->bytes_since_flush_ = 0;
        p->update_position();
    } else {
        p->st_.output_failed = true;
        p->st_.output_error = p->out_.error();
    }
    p->cv_.notify_all();
    return ok ? 1 : 0;
}

void Playback::cb_write_audio(gpointer ptr, gint length)
{
    if (Playback *p = current())
        p->write(ptr, length);
}

void Playback::cb_close_audio(void)
{
    Playback *p = current();
    if (!p)
        return;
    p->out_.close();
    std::lock_guard<std::mutex> l(p->m_);
    p->st_.closed = true;
    p->st_.close_calls++;
    // Output::close returns nothing, so a failure while finishing, such as patching a WAV header,
    // shows only through error(). An earlier failure keeps its own message.
    std::string err = p->out_.error();
    if (!err.empty() && !p->st_.output_failed) {
        p->st_.output_failed = true;
        p->st_.output_error = err;
    }
    p->cv_.notify_all();
}

void Playback::cb_flush(gint time)
{
    Playback *p = current();
    if (!p)
        return;
    p->out_.flush(time);
    std::lock_guard<std::mutex> l(p->m_);
    p->flush_base_ms_ = time;
    p->bytes_since_flush_ = 0;
    p->update_position();
    p->cv_.notify_all();
}

void Playback::cb_pause(gshort paused)
{
    Playback *p = current();
    if (!p)
        return;
    p->out_.pause(paused != 0);
    std::lock_guard<std::mutex> l(p->m_);
    // Pausing leaves the position alone; it moves only with data, a flush or an open.
    p->st_.paused = paused != 0;
    p->cv_.notify_all();
}

gint Playback::cb_output_time(void)
{
    Playback *p = current();
    if (!p)
        return 0;
    std::lock_guard<std::mutex> l(p->m_);
    // Both output_time and written_time answer with this: audio handed over, not audio heard.
    return (gint) p->st_.position_ms;
}

} // namespace orvane
