/* SPDX-License-Identifier: BSD-2-Clause */
// The host's side of one playback: the record handed to the input plug-in's
// play_file, the thread that runs it, the output plug-in record through which
// the plug-in reaches an Output, and what the host learns along the way.
#pragma once

#include "output.h"

#include <orvane/plugin.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace orvane {

class Playback {
public:
    // What the host has seen so far. error, eof and playing are the record's
    // fields as the plug-in left them; they are filled in once finished.
    struct Status {
        bool ready = false;    // set_pb_ready was called
        bool opened = false;   // open_audio succeeded
        bool closed = false;   // close_audio was called
        bool paused = false;   // the output was last told to pause
        bool finished = false; // play_file has returned
        int error = 0, eof = 0, playing = 0;
        int ready_calls = 0, params_calls = 0, open_calls = 0, close_calls = 0;
        std::string title; // as announced by set_params
        int length_ms = 0, bitrate = 0, rate = 0, nch = 0;
        int64_t chunks = 0;      // pass_audio calls
        uint64_t bytes = 0;      // bytes passed in all
        int64_t position_ms = 0; // output position: the last flush plus what came since
        bool output_failed = false;
        std::string output_error;
    };

    // The output must outlive the playback. One playback runs at a time: the
    // output plug-in record has no room for a context, so it reaches the
    // playback that is under way.
    Playback(InputPlugin *ip, std::string uri, Output &out);
    ~Playback(); // finish()
    Playback(const Playback &) = delete;
    Playback &operator=(const Playback &) = delete;

    // Makes the playback thread, on which the plug-in's play_file runs. False
    // when the thread cannot be made or another playback is under way.
    bool start(std::string *error = nullptr);

    // Transport, issued on the calling thread through the descriptor, the way
    // the player's other threads do it.
    void pause(bool paused);
    void seek(int seconds);
    void mseek(unsigned long ms);
    void stop();

    Status status() const;
    // Waits until pred holds; it is looked at again after every host callback.
    // False on timeout.
    bool wait_until(const std::function<bool(const Status &)> &pred,
                    std::chrono::milliseconds timeout) const;
    bool wait_finished(std::chrono::milliseconds timeout) const;

    // Waits until play_file has returned and every transport call made
    // through this object is over, then reaps the thread unless the plug-in's
    // stop has joined it already.
    void finish();
    // After finish: whether the plug-in's stop joined the playback thread.
    bool joined_by_plugin() const { return joined_by_plugin_; }

    InputPlayback *record() { return &record_; }

private:
    static gpointer thread_main(gpointer self);
    static void cb_set_pb_ready(InputPlayback *pb);
    static void cb_set_params(InputPlayback *pb, gchar *title, gint length, gint rate, gint freq, gint nch);
    static void cb_pass_audio(InputPlayback *pb, AFormat fmt, gint nch, gint length, gpointer data, gint *going);
    static gint cb_open_audio(AFormat fmt, gint rate, gint nch);
    static void cb_write_audio(gpointer ptr, gint length);
    static void cb_close_audio(void);
    static void cb_flush(gint time);
    static void cb_pause(gshort paused);
    static gint cb_output_time(void);
    static Playback *current();

    bool write(const void *data, int length);
    void update_position();
    struct Control; // counts a transport call in progress

    InputPlugin *ip_;
    std::string uri_;
    Output &out_;
    InputPlayback record_{};
    OutputPlugin output_record_{};
    GThread *thread_ = nullptr;
    bool started_ = false, reaped_ = false, joined_by_plugin_ = false;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    Status st_;
    int in_control_ = 0;
    int64_t flush_base_ms_ = 0;
    uint64_t bytes_since_flush_ = 0;
};

} // namespace orvane
