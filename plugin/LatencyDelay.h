#pragma once

// The dry signal delayed by exactly the latency the plug-in reports. A bypassed
// track must stay in time with every other track: the host compensates the
// reported 1,024 samples whether or not the plug-in is bypassed, so the bypassed
// output has to be the input that many samples late. The line is fed with every
// block, bypassed or not, so that it already holds the right samples the moment
// bypass is switched on.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

class LatencyDelay
{
public:
    static constexpr int MAX_CHANNELS = 2;

    // [not the audio thread] The only allocation the line ever makes.
    explicit LatencyDelay (int delayInFrames)
        : length (delayInFrames)
    {
        for (auto& line : lines)
            line.assign ((size_t) length, 0.0f);
    }

    // [preparation, while no audio callback runs] Forgets everything fed so far.
    void clear() noexcept
    {
        for (auto& line : lines)
            std::fill (line.begin(), line.end(), 0.0f);
        pos = 0;
    }

    // [audio thread] Feeds `n` frames of `in` (one pointer per channel, at most
    // MAX_CHANNELS) into the line. Where `out` is given, its first `delayedFrames`
    // frames per channel receive what the line gives back for them: the input of
    // `length` frames before. `out` may be `in` itself. Any block length works,
    // longer than the line included.
    void process (const float* const* in, float* const* out, int numChannels, int n, int delayedFrames) noexcept
    {
        numChannels = std::min (numChannels, MAX_CHANNELS);
        delayedFrames = out != nullptr ? std::clamp (delayedFrames, 0, n) : 0;

        int startPos = pos;
        for (int ch = 0; ch < numChannels; ++ch)
        {
            float* line = lines[(size_t) ch].data();
            int p = startPos;
            for (int i = 0; i < n;)
            {
                // A chunk never crosses the end of the line, so every sample of the
                // line is read before this chunk overwrites it.
                const int chunk = std::min (n - i, length - p);
                const int swapped = std::clamp (delayedFrames - i, 0, chunk);

                const float* src = in[ch] + i;
                if (swapped > 0)
                {
                    float* dest = out[ch] + i;
                    for (int j = 0; j < swapped; ++j)
                    {
                        const float delayed = line[p + j];
                        line[p + j] = src[j];
                        dest[j] = delayed;
                    }
                }
                if (chunk > swapped)
                    std::memcpy (line + p + swapped, src + swapped, (size_t) (chunk - swapped) * sizeof (float));

                i += chunk;
                p = (p + chunk) % length;
            }
        }

        pos = (int) ((startPos + (long long) n) % length);
    }

    int getLength() const noexcept { return length; }

private:
    const int length;
    std::array<std::vector<float>, MAX_CHANNELS> lines;
    int pos = 0; // audio thread, or preparation while no callback runs
};
