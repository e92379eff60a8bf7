// wavlag: the measuring end of the real-host stage. A host that gets the
// plug-in's delay wrong, or compensates a latency other than the one the audio
// really has, shows up as a lag other than the expected one between a dry and a
// processed recording; a host or plug-in that alters samples shows up as a
// difference at the right lag. Both are measured here on 32-bit float WAV files,
// sample for sample, with no tolerance unless one is asked for.
//
//   wavlag gen OUT.wav SECONDS RATE [SEED]
//       stereo float noise, the two sides independent, so that a swap, a copy of
//       one side into the other or any offset cannot look right by accident.
//   wavlag compare REF.wav[:c,c..] OUT.wav[:c,c..] [--from F] [--to T] [--max-lag N]
//                  [--expect-lag L] [--tolerance D] [--same-length]
//       (--from onsetN: N frames after the first frame where OUT is not silent)
//       for each pair of channels, finds the lag at which OUT matches REF
//       (OUT[i] == REF[i - lag]) over frames [F, T) of OUT, and prints it with
//       the largest difference at that lag. With --expect-lag, exits 1 unless
//       every pair has that lag and a difference within D (default 0);
//       "--expect-lag same" asks for one lag, whichever, for every pair.
//       --same-length also asks for as many frames in OUT as in REF (two
//       renders of the same range), so that a cut-short render cannot pass.
//   wavlag peak FILE.wav[:c,c..] [--from F] [--to T] [--max P]
//       prints each channel's peak; with --max, exits 1 if one exceeds P.
// A sample that is not a number or infinite counts as infinitely loud and as
// differing from anything, so that a NaN never passes for silence or a match.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{
struct Wav
{
    int channels = 0;
    uint32_t rate = 0;
    std::vector<std::vector<float>> data; // [channel][frame]
    size_t frames() const { return data.empty() ? 0 : data[0].size(); }
};

double magnitude (float v) { return std::isfinite (v) ? std::fabs ((double) v) : HUGE_VAL; }

uint32_t le32 (const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t) p[3] << 24); }
uint16_t le16 (const unsigned char* p) { return (uint16_t) (p[0] | (p[1] << 8)); }

bool readWav (const std::string& path, Wav& wav, std::string& why)
{
    std::ifstream in (path, std::ios::binary);
    if (! in) { why = "cannot open " + path; return false; }
    std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4) != 0)
    { why = path + ": not a RIFF WAVE file"; return false; }

    int format = 0, bits = 0;
    size_t pos = 12;
    while (pos + 8 <= bytes.size())
    {
        const unsigned char* chunk = bytes.data() + pos;
        uint64_t size = le32 (chunk + 4);
        const size_t body = pos + 8;
        if (std::memcmp (chunk, "fmt ", 4) == 0 && size >= 16 && body + 16 <= bytes.size())
        {
            format = le16 (bytes.data() + body);
            wav.channels = le16 (bytes.data() + body + 2);
            wav.rate = le32 (bytes.data() + body + 4);
            bits = le16 (bytes.data() + body + 14);
            // WAVE_FORMAT_EXTENSIBLE carries the real format in its sub-format GUID.
            if (format == 0xFFFE && size >= 26 && body + 26 <= bytes.size())
                format = le16 (bytes.data() + body + 24);
        }
        else if (std::memcmp (chunk, "data", 4) == 0)
        {
            if (format != 3 || bits != 32 || wav.channels <= 0)
            { why = path + ": not 32-bit float (format " + std::to_string (format) + ", " + std::to_string (bits) + " bits)"; return false; }
            // A writer that was stopped before it closed the file leaves the size
            // unset: take what is there.
            if (size == 0 || size == 0xFFFFFFFFu || body + size > bytes.size())
                size = bytes.size() - body;
            const size_t frames = size / (4u * (size_t) wav.channels);
            wav.data.assign ((size_t) wav.channels, std::vector<float> (frames));
            const unsigned char* p = bytes.data() + body;
            for (size_t f = 0; f < frames; ++f)
                for (int c = 0; c < wav.channels; ++c, p += 4)
                    std::memcpy (&wav.data[(size_t) c][f], p, 4);
            return true;
        }
        pos = body + size + (size & 1);
    }
    why = path + ": no data chunk";
    return false;
}

bool writeWav (const std::string& path, const Wav& wav)
{
    std::ofstream out (path, std::ios::binary);
    auto put32 = [&] (uint32_t v) { unsigned char b[4] = { (unsigned char) v, (unsigned char) (v >> 8), (unsigned char) (v >> 16), (unsigned char) (v >> 24) }; out.write ((char*) b, 4); };
    auto put16 = [&] (uint16_t v) { unsigned char b[2] = { (unsigned char) v, (unsigned char) (v >> 8) }; out.write ((char*) b, 2); };
    const uint32_t dataBytes = (uint32_t) (wav.frames() * (size_t) wav.channels * 4);
    out.write ("RIFF", 4); put32 (36 + dataBytes); out.write ("WAVE", 4);
    out.write ("fmt ", 4); put32 (16); put16 (3); put16 ((uint16_t) wav.channels); put32 (wav.rate);
    put32 (wav.rate * (uint32_t) wav.channels * 4); put16 ((uint16_t) (wav.channels * 4)); put16 (32);
    out.write ("data", 4); put32 (dataBytes);
    for (size_t f = 0; f < wav.frames(); ++f)
        for (int c = 0; c < wav.channels; ++c)
            out.write ((const char*) &wav.data[(size_t) c][f], 4);
    return (bool) out;
}

// "file.wav:2,3" -> the file and its channels 2 and 3 (0-based); no list: all.
struct Source
{
    Wav wav;
    std::vector<int> channels;
};

bool openSource (const std::string& spec, Source& s, std::string& why)
{
    std::string path = spec, list;
    const auto colon = spec.rfind (':');
    if (colon != std::string::npos && spec.find ('/', colon) == std::string::npos && spec.size() > colon + 1
        && std::isdigit ((unsigned char) spec[colon + 1]))
    {
        path = spec.substr (0, colon);
        list = spec.substr (colon + 1);
    }
    if (! readWav (path, s.wav, why))
        return false;
    if (list.empty())
        for (int c = 0; c < s.wav.channels; ++c)
            s.channels.push_back (c);
    else
        for (size_t start = 0; start <= list.size();)
        {
            const auto comma = list.find (',', start);
            const int c = std::atoi (list.substr (start, comma - start).c_str());
            if (c < 0 || c >= s.wav.channels) { why = spec + ": no channel " + std::to_string (c); return false; }
            s.channels.push_back (c);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    return true;
}

struct Options
{
    int64_t from = 0, to = -1, maxLag = 8192;
    bool fromOnset = false; // from = the first frame where an output channel is not silent, plus `from`
    bool expectLag = false, sameLag = false; // sameLag: any lag, but the one of the first pair for all
    bool sameLength = false;
    int64_t expectedLag = 0;
    double tolerance = 0.0, maxPeak = -1.0;
};

bool parseOptions (int argc, char** argv, int first, Options& o)
{
    for (int i = first; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--same-length") { o.sameLength = true; continue; }
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--from" && std::strncmp (v, "onset", 5) == 0) { o.fromOnset = true; o.from = std::atoll (v + 5); }
        else if (a == "--from") o.from = std::atoll (v);
        else if (a == "--to") o.to = std::atoll (v);
        else if (a == "--max-lag") o.maxLag = std::atoll (v);
        else if (a == "--expect-lag" && std::string (v) == "same") { o.expectLag = o.sameLag = true; }
        else if (a == "--expect-lag") { o.expectLag = true; o.expectedLag = std::atoll (v); }
        else if (a == "--tolerance") o.tolerance = std::atof (v);
        else if (a == "--max") o.maxPeak = std::atof (v);
        else return false;
    }
    return true;
}

int usage()
{
    std::fprintf (stderr, "usage: wavlag gen OUT.wav SECONDS RATE [SEED]\n"
                          "       wavlag compare REF.wav[:c,..] OUT.wav[:c,..] [--from F] [--to T] [--max-lag N] [--expect-lag L] [--tolerance D] [--same-length]\n"
                          "       wavlag peak FILE.wav[:c,..] [--from F] [--to T] [--max P]\n");
    return 2;
}

int generate (int argc, char** argv)
{
    if (argc < 5) return usage();
    Wav wav;
    wav.channels = 2;
    wav.rate = (uint32_t) std::atoi (argv[4]);
    const size_t frames = (size_t) (std::atof (argv[3]) * wav.rate);
    uint64_t state = argc > 5 ? std::strtoull (argv[5], nullptr, 10) : 20261213u;
    state = state * 2654435761u + 1;
    wav.data.assign (2, std::vector<float> (frames));
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c)
        {
            state ^= state << 13; state ^= state >> 7; state ^= state << 17;
            // Never exactly zero, so that silence is never mistaken for signal.
            const float v = (float) ((double) (state >> 40) / (double) (1u << 24) - 0.5) * 0.8f;
            wav.data[(size_t) c][f] = v == 0.0f ? 0.25f : v;
        }
    if (! writeWav (argv[2], wav)) { std::fprintf (stderr, "error: cannot write %s\n", argv[2]); return 1; }
    return 0;
}

int compare (int argc, char** argv)
{
    if (argc < 4) return usage();
    Source ref, out;
    std::string why;
    Options o;
    if (! openSource (argv[2], ref, why) || ! openSource (argv[3], out, why))
    { std::fprintf (stderr, "error: %s\n", why.c_str()); return 2; }
    if (! parseOptions (argc, argv, 4, o) || ref.channels.size() != out.channels.size()) return usage();

    const int64_t refFrames = (int64_t) ref.wav.frames();
    // Whatever the lag, recordings of different rates or (asked for) lengths fail.
    bool shapeOk = true;
    if (ref.wav.rate != out.wav.rate)
    {
        std::printf ("sample rates differ: %u and %u\n", ref.wav.rate, out.wav.rate);
        shapeOk = false;
    }
    if (o.sameLength && (int64_t) out.wav.frames() != refFrames)
    {
        std::printf ("lengths differ: %lld and %lld frames\n", (long long) refFrames, (long long) out.wav.frames());
        shapeOk = false;
    }
    if (o.fromOnset)
    {
        int64_t onset = (int64_t) out.wav.frames();
        for (int c : out.channels)
        {
            const auto& y = out.wav.data[(size_t) c];
            const auto first = std::find_if (y.begin(), y.end(), [] (float v) { return v != 0.0f; });
            onset = std::min<int64_t> (onset, first - y.begin());
        }
        std::printf ("output onset at frame %lld, judged from frame %lld\n", (long long) onset, (long long) (onset + o.from));
        o.from += onset;
    }
    const int64_t end = std::min<int64_t> (o.to < 0 ? (int64_t) out.wav.frames() : o.to, (int64_t) out.wav.frames());
    // The lag is found on a probe at the start of the judged part, then checked on
    // the whole of it.
    const int64_t probe = 4096;
    bool ok = true;
    for (size_t k = 0; k < ref.channels.size(); ++k)
    {
        const auto& r = ref.wav.data[(size_t) ref.channels[k]];
        const auto& y = out.wav.data[(size_t) out.channels[k]];
        double outPeak = 0.0;
        for (int64_t i = o.from; i < end; ++i)
            outPeak = std::max (outPeak, magnitude (y[(size_t) i]));
        if (outPeak == 0.0 || end - o.from < probe)
        {
            std::printf ("pair %zu (ref %d, out %d): %s\n", k, ref.channels[k], out.channels[k],
                         outPeak == 0.0 ? "output silent" : "too short to judge");
            ok = false;
            continue;
        }
        int64_t bestLag = 0;
        double bestCost = -1.0;
        for (int64_t lag = -o.maxLag; lag <= o.maxLag; ++lag)
        {
            if (o.from - lag < 0 || o.from + probe - lag > refFrames) continue;
            double cost = 0.0;
            for (int64_t i = o.from; i < o.from + probe && (bestCost < 0.0 || cost < bestCost); ++i)
                cost += std::fabs ((double) y[(size_t) i] - (double) r[(size_t) (i - lag)]);
            if (bestCost < 0.0 || cost < bestCost) { bestCost = cost; bestLag = lag; }
        }
        double maxDiff = 0.0;
        int64_t differing = 0, firstDiff = -1, judged = 0;
        for (int64_t i = o.from; i < end; ++i)
        {
            const int64_t j = i - bestLag;
            if (j < 0 || j >= refFrames) continue;
            ++judged;
            const double d = std::isfinite (y[(size_t) i]) && std::isfinite (r[(size_t) j])
                                 ? std::fabs ((double) y[(size_t) i] - (double) r[(size_t) j]) : HUGE_VAL;
            if (d != 0.0) { ++differing; if (firstDiff < 0) firstDiff = i; }
            maxDiff = std::max (maxDiff, d);
        }
        std::printf ("pair %zu (ref %d, out %d): lag %lld, max difference %.9g, %lld of %lld frames differ (first at %lld), output peak %.6g\n",
                     k, ref.channels[k], out.channels[k], (long long) bestLag, maxDiff, (long long) differing,
                     (long long) judged, (long long) firstDiff, outPeak);
        if (o.sameLag && k == 0)
            o.expectedLag = bestLag;
        if (o.expectLag && (bestLag != o.expectedLag || maxDiff > o.tolerance || judged < probe))
            ok = false;
    }
    return (ok || ! o.expectLag) && shapeOk ? 0 : 1;
}

int peak (int argc, char** argv)
{
    if (argc < 3) return usage();
    Source s;
    std::string why;
    Options o;
    if (! openSource (argv[2], s, why)) { std::fprintf (stderr, "error: %s\n", why.c_str()); return 2; }
    if (! parseOptions (argc, argv, 3, o)) return usage();
    const int64_t end = std::min<int64_t> (o.to < 0 ? (int64_t) s.wav.frames() : o.to, (int64_t) s.wav.frames());
    bool ok = end > o.from;
    for (int c : s.channels)
    {
        double p = 0.0;
        for (int64_t i = o.from; i < end; ++i)
            p = std::max (p, magnitude (s.wav.data[(size_t) c][(size_t) i]));
        std::printf ("channel %d: peak %.9g over %lld frames\n", c, p, (long long) std::max<int64_t> (0, end - o.from));
        if (o.maxPeak >= 0.0 && ! (p <= o.maxPeak)) ok = false;
    }
    return ok || o.maxPeak < 0.0 ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "gen") return generate (argc, argv);
    if (command == "compare") return compare (argc, argv);
    if (command == "peak") return peak (argc, argv);
    return usage();
}
