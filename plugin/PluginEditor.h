#pragma once

#include "PluginProcessor.h"

#include <array>

// The plug-in's fixed 300 x 420 window. It keeps no settings of its own: every
// control is bound to a parameter, and the processor's status reaches it only by
// the 66 ms poll of timerCallback. Everything here runs on the message thread.
class HalvoHostEditor final : public juce::AudioProcessorEditor,
                              public juce::Timer
{
public:
    explicit HalvoHostEditor (HalvoHostProcessor&);
    ~HalvoHostEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    static void drawMeterBar (juce::Graphics& g, juce::Rectangle<float> area, float level, juce::Colour colour);

private:
    friend struct HalvoHostEditorTestAccess;

    using ComboAttachment = juce::AudioProcessorValueTreeState::ComboBoxAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;

    // Declaration order matters: each attachment must be destroyed before the
    // control it binds, so it is declared after it.
    HalvoHostProcessor& processorRef;
    juce::ComboBox sendLCombo, sendRCombo;
    std::unique_ptr<ComboAttachment> sendLAttachment, sendRAttachment;
    juce::ComboBox retLCombo, retRCombo;
    std::unique_ptr<ComboAttachment> retLAttachment, retRAttachment;
    juce::ToggleButton bypassToggle { "Bypass" }, monoToggle { "Mono" };
    std::unique_ptr<ButtonAttachment> bypassAttachment, monoAttachment;
    juce::Label statusLabel, latencyLabel;
    std::array<float, 4> meterLevels { 0.0f, 0.0f, 0.0f, 0.0f }; // inL, inR, outL, outR as displayed

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HalvoHostEditor)
};
