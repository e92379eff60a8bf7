#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// The processor and editor need JUCE's message manager to exist; the tests drive
// its timers by hand, so no message loop runs.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
