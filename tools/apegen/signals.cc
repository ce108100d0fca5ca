// SPDX-License-Identifier: BSD-2-Clause
#include "signals.h"

#include <algorithm>
#include <cmath>

namespace apegen {

// The names must match the comparisons in make_signal; the help text prints this table, so an
// entry without a branch there would be offered and then refused.
const SignalInfo signal_list[] = {
    {"silence", "all samples 0"},
    {"sine", "997 Hz at half scale; the right channel a quarter period later, at 0.8 of it"},
    {"sweep", "exponential sweep from 20 Hz to 0.45 x the rate at 0.7 of full scale; right 13 blocks late"},
    {"noise", "white noise over the whole 16-bit range, independent per channel"},
    {"square", "full-scale square (-32768 / 32767), 100-block period left, 150-block right"},
    {"music", "a music-like mixture: bass, chords, melody and drums, panned"},
};
const size_t signal_count = sizeof signal_list / sizeof signal_list[0];

namespace {

constexpr double PI = 3.14159265358979323846;

// splitmix64: small, fast, and the same everywhere.
struct Random {
    uint64_t s;
    explicit Random(uint64_t seed) : s(seed) {}
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits are what a double holds exactly, and 9007199254740992 is 2^53. A draw of 0
    // gives -1 and one of 2^52 gives 0.
    double uniform() { return (double) (next() >> 11) * (1.0 / 9007199254740992.0) * 2.0 - 1.0; } // [-1, 1)
    // n must be above 0, as it is a divisor.
    uint32_t below(uint32_t n) { return (uint32_t) (next() % n); }
};

// Rounds to the nearest integer, halves away from zero, then clips: 40000 becomes 32767 instead of
// wrapping to a negative sample.
int16_t to16(double v)
{
    double r = std::lround(v);
    return (int16_t) std::max(-32768.0, std::min(32767.0, r));
}

// A sine table with linear interpolation: the mixture calls it a dozen
// times per block, and minutes of audio should take well under a second.
struct SineTable {
    static constexpr int BITS = 12;
    // One entry more than the 4096 steps of a turn, so that t[i + 1] exists when i is 4095.
    double t[(1 << BITS) + 1];
    SineTable()
    {
        for (int i = 0; i <= (1 << BITS); i++)
            t[i] = std::sin(2 * PI * i / (1 << BITS));
    }
    // phase in turns, any value
    double operator()(double phase) const
    {
        // floor, not truncation, keeps f in [0, 1) for negative phases, and the mask then wraps
        // the index. Phase -0.25 gives x = -1024, index 3072 and the value -1.
        double x = phase * (1 << BITS);
        double whole = std::floor(x);
        double f = x - whole;
        int i = (int) ((int64_t) whole & ((1 << BITS) - 1));
        return t[i] + (t[i + 1] - t[i]) * f;
    }
};

struct Osc {
    double phase = 0, inc = 0;
    // Changes the pitch but leaves the phase alone, so a new note goes on from where the wave
    // stands, without a jump.
    void set(double freq, double rate) { inc = freq / rate; }
    double step(const SineTable &s)
    {
        double v = s(phase);
        phase += inc;
        // Keeps the phase within one turn, since a growing one would lose precision in long
        // signals.
        phase -= std::floor(phase);
        return v;
    }
};

// Note 69 is 440 Hz and 12 notes make an octave, so note 57 gives 220.
double midi_freq(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// A level struck to 1 that falls by a constant factor each block, to 1/e
// after `seconds`.
struct Envelope {
    // Starts at 0, so a voice is silent until first struck.
    double level = 0, factor;
    // At 44100 blocks a second, 0.4 seconds means 17640 blocks to fall to 1/e.
    Envelope(double seconds, double sr) : factor(std::exp(-1.0 / (seconds * sr))) {}
    void strike() { level = 1; }
    void fall() { level *= factor; }
};

// The voices of the mixture. Each is struck (its note set, its envelope
// raised) and then stepped once a block, giving its value for the block.
struct Bass {
    Osc root, octave;
    Envelope env;
    explicit Bass(double sr) : env(0.4, sr) {}
    void strike(int note, double sr)
    {
        root.set(midi_freq(note), sr);
        octave.set(2 * midi_freq(note), sr);
        env.strike();
    }
    double step(const SineTable &sine)
    {
        double b = env.level * (0.25 * root.step(sine) + 0.08 * octave.step(sine));
        env.fall();
        return b;
    }
};

// Three notes of a chord, each with two overtones, panned left to right,
// swelling in slowly from each change of chord.
struct Pads {
    Osc osc[3][3];
    double swell = 0;
    void strike(const int (&triad)[3], double sr)
    {
        for (int n = 0; n < 3; n++) {
            double f = midi_freq(triad[n]);
            for (int h = 0; h < 3; h++)
                osc[n][h].set(f * (h + 1), sr);
        }
        swell = 0;
    }
    void step(const SineTable &sine, double sr, double &left, double &right)
    {
        // Closes a fixed share of the gap to 1 each block, with a time constant of 0.3 seconds.
        // After that time the swell stands at about 0.63.
        swell += (1 - swell) * (1.0 / (0.3 * sr));
        double padl = 0, padr = 0;
        for (int n = 0; n < 3; n++) {
            double v = 0.07 * osc[n][0].step(sine) + 0.035 * osc[n][1].step(sine) + 0.018 * osc[n][2].step(sine);
            double pan = 0.25 + 0.25 * n; // left to right
            padl += v * (1 - pan);
            padr += v * pan;
        }
        left = padl * swell;
        right = padr * swell;
    }
};

// The melody, with vibrato.
struct Lead {
    Osc tone, vib;
    Envelope env;
    explicit Lead(double sr) : env(0.25, sr) {}
    void strike(int note, double sr)
    {
        tone.set(midi_freq(note), sr);
        vib.set(5.5, sr);
        env.strike();
    }
    double step(const SineTable &sine)
    {
        double v = vib.step(sine);
        // Nudges the phase instead of inc, so the pitch sways by up to 0.4 percent around the note
        // and the note itself is never altered.
        tone.phase += tone.inc * 0.004 * v;
        double l = 0.16 * env.level * tone.step(sine);
        env.fall();
        return l;
    }
};

// A kick whose pitch falls from 120 Hz towards 45 Hz.
struct Kick {
    Osc tone;
    Envelope env;
    double freq = 0, sweep_decay;
    explicit Kick(double sr) : env(0.12, sr), sweep_decay(std::exp(-1.0 / (0.03 * sr))) {}
    void strike()
    {
        env.strike();
        freq = 120;
    }
    double step(const SineTable &sine, double sr)
    {
        tone.set(freq, sr);
        double k = 0.45 * env.level * tone.step(sine);
        env.fall();
        // Shrinks the distance to 45 Hz, not the frequency itself: 0.03 seconds after the strike,
        // 45 + 75/e is about 72.6 Hz.
        freq = 45 + (freq - 45) * sweep_decay;
        return k;
    }
};

// Snare and hi-hat, both from the block's one noise value.
struct Noises {
    Osc snare_tone;
    Envelope snare_env, hat_env;
    double hat_prev = 0;
    explicit Noises(double sr) : snare_env(0.08, sr), hat_env(0.02, sr) {}
    void strike_snare(double sr)
    {
        snare_env.strike();
        snare_tone.set(185, sr);
    }
    void strike_hat() { hat_env.strike(); }
    double snare(const SineTable &sine, double noise)
    {
        double s = snare_env.level * (0.16 * noise + 0.08 * snare_tone.step(sine));
        snare_env.fall();
        return s;
    }
    double hat(double noise)
    {
        double h = 0.07 * hat_env.level * (noise - hat_prev); // crude high-pass
        // Updated on silent blocks too, so that the next strike takes its difference from the
        // block just before.
        hat_prev = noise;
        hat_env.fall();
        return h;
    }
};

void music(int channels, uint32_t rate, uint32_t nblocks, uint64_t seed, std::vector<int16_t> &out)
{
    // Built on the first call and shared by later ones.
    static const SineTable sine;
    Random rnd(seed ^ 0x6D75736963ull);
    const double sr = rate;
    // The lower bounds keep the modulo operations below from dividing by 0 at very low rates. At
    // 44100 a beat is 22050 blocks and an eighth 11025.
    const uint32_t beat = std::max<uint32_t>(1, rate / 2); // 120 beats a minute
    const uint32_t eighth = std::max<uint32_t>(1, beat / 2);
    // A minor: Am F C G, as roots and triads (MIDI notes).
    static const int roots[4] = {45, 41, 48, 43};
    static const int triads[4][3] = {{57, 60, 64}, {53, 57, 60}, {55, 60, 64}, {55, 59, 62}};
    static const int scale[10] = {69, 72, 74, 76, 79, 81, 84, 86, 88, 91}; // pentatonic

    Bass bass(sr);
    Pads pads;
    Lead lead(sr);
    Kick kick(sr);
    Noises noises(sr);

    for (uint32_t i = 0; i < nblocks; i++) {
        const uint32_t beat_no = i / beat, in_beat = i % beat;
        // Each chord lasts four beats, or 2 seconds, and the four chords repeat after 8. Block 0
        // strikes bass, kick and pads, so their pitches are set before the first step.
        const int chord = (int) ((beat_no / 4) % 4);
        if (in_beat == 0) {
            bass.strike(roots[chord], sr);
            kick.strike();
            if (beat_no % 2 == 1)
                noises.strike_snare(sr);
            if (beat_no % 4 == 0)
                pads.strike(triads[chord], sr);
        }
        // The draws here and the one for noise below share one generator, so adding, dropping or
        // reordering a draw changes everything after it for a given seed. In a rest the previous
        // note simply rings on.
        if (i % eighth == 0) {
            noises.strike_hat();
            if (rnd.below(4) != 0) // a rest now and then
                lead.strike(scale[rnd.below(10)], sr);
        }

        double padl, padr;
        double b = bass.step(sine);
        pads.step(sine, sr, padl, padr);
        double l = lead.step(sine);
        double k = kick.step(sine, sr);
        double noise = rnd.uniform();
        double s = noises.snare(sine, noise);
        double h = noises.hat(noise);

        double left = b + k + s + padl + 0.7 * l + 0.8 * h;
        double right = b + k + 0.9 * s + padr + 1.0 * l + 0.3 * h;
        // Leaves some headroom for the sum of the voices; peaks beyond it are clipped by to16.
        const double scale16 = 32767 * 0.85;
        if (channels == 2) {
            out[2 * (size_t) i] = to16(left * scale16);
            out[2 * (size_t) i + 1] = to16(right * scale16);
        } else {
            out[i] = to16(0.5 * (left + right) * scale16);
        }
    }
}

} // namespace

// channels must be 1 or 2 and rate above 0. For an unknown name it returns false, with out already
// resized and zeroed.
bool make_signal(const std::string &name, int channels, uint32_t rate, uint32_t nblocks, uint64_t seed,
                 std::vector<int16_t> &out)
{
    const size_t ch = (size_t) channels;
    // The zeroes are the whole of "silence"; the other signals overwrite every sample.
    out.assign((size_t) nblocks * ch, 0);
    auto put = [&](uint32_t i, double l, double r) {
        out[i * ch] = to16(l);
        if (ch == 2)
            out[i * ch + 1] = to16(r);
    };
    const double sr = rate;
    if (name == "silence") {
        return true;
    } else if (name == "sine") {
        for (uint32_t i = 0; i < nblocks; i++) {
            double ph = 2 * PI * 997.0 * i / sr;
            put(i, 16384 * std::sin(ph), 0.8 * 16384 * std::sin(ph - PI / 2));
        }
    } else if (name == "sweep") {
        const double f0 = 20, f1 = 0.45 * sr;
        const double T = std::max<double>(1, nblocks) / sr, K = std::log(f1 / f0);
        // The phase is the integral of a frequency that grows as f0 * exp(t / T * K), which is f0
        // at t = 0 and f1 at t = T. Times before 0 give 0, which covers the first 13 blocks on the
        // right.
        auto at = [&](double t) {
            return t < 0 ? 0.0 : 0.7 * 32767 * std::sin(2 * PI * f0 * T / K * (std::exp(t / T * K) - 1));
        };
        // i becomes a double before 13 is taken off, because the unsigned difference would wrap
        // for the first blocks.
        for (uint32_t i = 0; i < nblocks; i++)
            put(i, at(i / sr), at(((double) i - 13) / sr));
    } else if (name == "noise") {
        Random rnd(seed ^ 0x6E6F697365ull);
        // Runs over samples rather than blocks, so two channels take alternate draws.
        for (size_t i = 0; i < out.size(); i++)
            out[i] = (int16_t) (uint16_t) (rnd.next() >> 48);
    } else if (name == "square") {
        // The left channel starts high and the right one low, with half periods of 50 and 75
        // blocks, so the pattern of the pair repeats every 300.
        for (uint32_t i = 0; i < nblocks; i++)
            put(i, i % 100 < 50 ? 32767 : -32768, i % 150 < 75 ? -32768 : 32767);
    } else if (name == "music") {
        music(channels, rate, nblocks, seed, out);
    } else {
        return false;
    }
    return true;
}

} // namespace apegen
