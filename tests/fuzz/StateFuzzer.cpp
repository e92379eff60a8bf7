// Feeds arbitrary bytes to the state restore that every host calls with whatever
// a project file holds, then saves. Beyond the sanitizers' own checks, whatever
// was accepted must survive its own round trip: the saved blob restores to the
// same parameters and saves to the same bytes.

#include "PluginProcessor.h"

#include <cstdint>
#include <cstdlib>

namespace
{
// Built once and never destroyed: libFuzzer may end the process from anywhere,
// and a teardown racing JUCE's own static shutdown would only add noise.
HalvoHostProcessor& processor()
{
    static auto* juce = new juce::ScopedJuceInitialiser_GUI();
    static auto* p = new HalvoHostProcessor();
    juce::ignoreUnused (juce);
    return *p;
}

std::vector<float> values (HalvoHostProcessor& p)
{
    std::vector<float> v;
    for (auto* param : p.getParameters())
        v.push_back (param->getValue());
    return v;
}
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max())
        return 0;

    auto& p = processor();
    p.setStateInformation (data, (int) size);

    juce::MemoryBlock first;
    p.getStateInformation (first);
    const auto before = values (p);

    p.setStateInformation (first.getData(), (int) first.getSize());
    juce::MemoryBlock second;
    p.getStateInformation (second);

    if (values (p) != before || first != second)
        std::abort();
    return 0;
}
