/*
 * Draws the processor's window: four channel combos and the bypass and mono toggles, each bound to
 * its parameter through an attachment, a status line, a latency readout and four peak meters. A 66
 * ms timer reads the processor's atomics (connection, claims, peaks), lets each held meter level
 * fall or jump to a new peak, greys out the right-hand combos in mono and repaints. paint only
 * draws from that held state. The dB scale and the meter bars both map -50..0 dB onto the same
 * 160-pixel column starting at y = 228.
 */
#include "PluginEditor.h"

namespace
{
    const juce::Colour COL_BG     { 0xFF0E0E1A };
    const juce::Colour COL_PANEL  { 0xFF1A1A2E };
    const juce::Colour COL_ACCENT { 0xFF7755FF };
    const juce::Colour COL_TEXT   { 0xFFCCCCEE };
    const juce::Colour COL_DIM    { 0xFF666688 };
    const juce::Colour COL_GREEN  { 0xFF44FF88 };
    const juce::Colour COL_YELLOW { 0xFFFFCC44 };

    const juce::Colour meterBackground { 0xFF0A0A14 };
    const juce::Colour meterRed { 0xFFFF4444 };

    // The attachments map a parameter to an item by position, so these 65 items
    // must stay in exactly this order: position p is channel p + 1, and "None"
    // at position 64 is the parameter's top value, no channel.
    void populateChannelCombo (juce::ComboBox& box)
    {
        for (int ch = TrymIPC::FIRST_CHANNEL; ch <= TrymIPC::LAST_CHANNEL; ++ch)
            box.addItem ("Virtual " + juce::String (ch), ch);
        // The separator is not an item, so "None" stays at the position right after the last
        // channel.
        box.addSeparator();
        box.addItem ("None", TrymIPC::CHANNEL_OFF);
    }

    juce::Font plainFont (float height)  { return juce::Font (juce::FontOptions (height)); }
    juce::Font boldFont (float height)   { return juce::Font (juce::FontOptions (height).withStyle ("Bold")); }

    // The thresholds are linear amplitude, not dB: 0.5 is about -6 dB and 0.9 about -0.9 dB.
    juce::Colour meterColourFor (float level)
    {
        if (level >= 0.9f) return meterRed;
        if (level >= 0.5f) return COL_YELLOW;
        return COL_GREEN;
    }
}

//==============================================================================
HalvoHostEditor::HalvoHostEditor (HalvoHostProcessor& p)
    : AudioProcessorEditor (p), processorRef (p)
{
    setSize (300, 420);

    auto& lf = getLookAndFeel();
    lf.setColour (juce::ComboBox::backgroundColourId, COL_PANEL);
    lf.setColour (juce::ComboBox::textColourId, COL_TEXT);
    lf.setColour (juce::ComboBox::outlineColourId, COL_ACCENT);
    lf.setColour (juce::ComboBox::arrowColourId, COL_DIM);
    lf.setColour (juce::ToggleButton::textColourId, COL_TEXT);

    // The attachments below keep each control and its parameter in step both ways, so the editor
    // holds no copy of the parameter values.
    auto& apvts = processorRef.apvts;

    // A combo is filled before its attachment exists, so that the attachment's
    // first selection finds the items.
    populateChannelCombo (sendLCombo);
    populateChannelCombo (sendRCombo);
    addAndMakeVisible (sendLCombo);
    addAndMakeVisible (sendRCombo);
    sendLAttachment = std::make_unique<ComboAttachment> (apvts, HalvoHostProcessor::PARAM_SEND_L, sendLCombo);
    sendRAttachment = std::make_unique<ComboAttachment> (apvts, HalvoHostProcessor::PARAM_SEND_R, sendRCombo);

    populateChannelCombo (retLCombo);
    populateChannelCombo (retRCombo);
    addAndMakeVisible (retLCombo);
    addAndMakeVisible (retRCombo);
    retLAttachment = std::make_unique<ComboAttachment> (apvts, HalvoHostProcessor::PARAM_RET_L, retLCombo);
    retRAttachment = std::make_unique<ComboAttachment> (apvts, HalvoHostProcessor::PARAM_RET_R, retRCombo);

    addAndMakeVisible (bypassToggle);
    bypassAttachment = std::make_unique<ButtonAttachment> (apvts, HalvoHostProcessor::PARAM_BYPASS, bypassToggle);

    addAndMakeVisible (monoToggle);
    monoAttachment = std::make_unique<ButtonAttachment> (apvts, HalvoHostProcessor::PARAM_MONO, monoToggle);

    addAndMakeVisible (statusLabel);
    statusLabel.setFont (plainFont (12.0f));
    statusLabel.setColour (juce::Label::textColourId, COL_DIM);

    addAndMakeVisible (latencyLabel);
    latencyLabel.setFont (plainFont (11.0f));
    latencyLabel.setColour (juce::Label::textColourId, COL_DIM);

    // About fifteen refreshes a second; the meter fall in timerCallback is per tick, so it depends
    // on this interval.
    startTimer (66);
}

HalvoHostEditor::~HalvoHostEditor()
{
    // No refresh may run on a half-destroyed editor.
    stopTimer();
}

//==============================================================================
void HalvoHostEditor::resized()
{
    sendLCombo.setBounds (54, 62, 100, 24);
    sendRCombo.setBounds (162, 62, 100, 24);
    retLCombo.setBounds (54, 108, 100, 24);
    retRCombo.setBounds (162, 108, 100, 24);
    bypassToggle.setBounds (12, 140, 90, 24);
    monoToggle.setBounds (110, 140, 80, 24);
    statusLabel.setBounds (26, 160, 254, 20);
    latencyLabel.setBounds (12, 182, 270, 20);
}

//==============================================================================
void HalvoHostEditor::paint (juce::Graphics& g)
{
    const int w = getWidth();
    const auto left = juce::Justification::centredLeft;

    g.fillAll (COL_BG);

    g.setColour (COL_PANEL);
    g.fillRect (0, 0, w, 36);

    g.setColour (COL_ACCENT);
    g.setFont (boldFont (15.0f));
    g.drawText ("TRYM HOST", 12, 0, 160, 36, left);

    g.setColour (COL_DIM);
    g.setFont (plainFont (10.0f));
    g.drawText ("v1.2.1", w - 52, 0, 48, 36, juce::Justification::centredRight);

    g.setColour (COL_ACCENT.withAlpha ((juce::uint8) 0x66));
    g.drawLine (0.0f, 36.0f, (float) w, 36.0f, 1.0f);

    g.setColour (COL_DIM);
    g.setFont (boldFont (10.0f));
    g.drawText ("SEND", 12, 48, 38, 12, left);
    g.drawText ("RET", 12, 94, 38, 12, left);

    g.setColour (COL_DIM.withAlpha ((juce::uint8) 0xBF));
    g.setFont (plainFont (9.0f));
    g.drawText ("L", 54, 48, 100, 12, left);
    g.drawText ("R", 162, 48, 100, 12, left);
    g.drawText ("L", 54, 94, 100, 12, left);
    g.drawText ("R", 162, 94, 100, 12, left);

    // Read straight from the processor at paint time, so the dot follows the same state the
    // timer's status line shows.
    g.setColour (processorRef.appConnected.load (std::memory_order_relaxed) ? COL_GREEN : COL_YELLOW);
    g.fillEllipse (12.0f, 164.0f, 10.0f, 10.0f);

    g.setColour (COL_ACCENT.withAlpha ((juce::uint8) 0x40));
    g.drawLine (0.0f, 210.0f, (float) w, 210.0f, 1.0f);

    g.setColour (COL_DIM);
    g.setFont (plainFont (10.0f));
    g.drawText ("SEND", 12, 214, 60, 12, left);
    g.drawText ("RETURN", 150, 214, 70, 12, left);

    g.setColour (COL_DIM.withAlpha ((juce::uint8) 0x99));
    g.setFont (plainFont (8.0f));
    // Eleven lines from 0 dB at the top (offset 0) down to -50 dB at the bottom (offset 160).
    for (int d = 0; d >= -50; d -= 5)
    {
        // Single precision on purpose: -10 and -20 land on 31 and 63, and the
        // scale must sit where the meters' own arithmetic puts those levels.
        const int offset = (int) ((1.0f - ((float) d + 50.0f) / 50.0f) * 160.0f);
        g.fillRect (12, 228 + offset, 114, 1);
        g.fillRect (150, 228 + offset, 116, 1);
        // A 10-pixel label drawn 5 pixels above the line, so its centre sits on the line at 228 +
        // offset.
        g.drawText (juce::String (d), 126, 223 + offset, 24, 10, juce::Justification::centred);
    }

    // In mono the right meters and their letters are left out; the L meters then stand for the
    // whole signal.
    const bool mono = monoToggle.getToggleState();
    const float meterX[4] = { 12.0f, 68.0f, 150.0f, 206.0f };
    for (int i = 0; i < 4; ++i)
    {
        if (mono && (i == 1 || i == 3))
            continue;
        // meterLevels holds input L, input R, output L, output R, so the SEND side shows what
        // comes in and the RETURN side what goes out.
        drawMeterBar (g, { meterX[i], 228.0f, 52.0f, 160.0f }, meterLevels[(size_t) i], meterColourFor (meterLevels[(size_t) i]));
    }

    g.setColour (COL_DIM);
    g.setFont (plainFont (8.0f));
    g.drawText ("L", 12, 390, 52, 10, juce::Justification::centred);
    if (! mono)
        g.drawText ("R", 68, 390, 52, 10, juce::Justification::centred);
    g.drawText ("L", 150, 390, 52, 10, juce::Justification::centred);
    if (! mono)
        g.drawText ("R", 206, 390, 52, 10, juce::Justification::centred);
}

void HalvoHostEditor::drawMeterBar (juce::Graphics& g, juce::Rectangle<float> area, float level, juce::Colour colour)
{
    g.setColour (meterBackground);
    g.fillRoundedRectangle (area, 2.0f);

    // Silence, and any negative level, leaves only the empty background.
    if (level <= 0.0f)
        return;

    // NaN gets past the check above (every comparison with it is false) and is sent to -100 dB
    // here, which then draws nothing.
    float db = std::isnan (level) ? -100.0f : 20.0f * std::log10 (level);
    if (db < -100.0f)
        db = -100.0f;

    // -50 dB maps to 0 and 0 dB to 1: a level of 0.1 is -20 dB, fraction 0.6, a 96-pixel bar. A
    // level of 0.001 (-60 dB) gives a negative fraction and no bar.
    const float fraction = (db + 50.0f) / 50.0f;
    if (fraction < 0.0f)
        return;

    // Levels above full scale are capped at the full 160 pixels; below 1 pixel (about -49.7 dB)
    // nothing is drawn.
    const float h = std::min (fraction, 1.0f) * area.getHeight();
    if (h < 1.0f)
        return;

    g.setColour (colour);
    // The bar rises from the bottom edge of its area.
    g.fillRoundedRectangle (area.getX(), area.getY() + area.getHeight() - h, area.getWidth(), h, 2.0f);
}

//==============================================================================
void HalvoHostEditor::timerCallback()
{
    // A channel another track holds says so first: it is the one thing the user
    // can fix here, by picking another channel.
    // Then one that nothing reserves for this track (no private place for the
    // claims): it plays, but another track could be put on it too.
    const int inUse = processorRef.channelInUseElsewhere();
    // Asked only when no channel is held elsewhere, to match the order the message is picked in
    // below.
    const int unreserved = inUse == 0 ? processorRef.channelWithoutClaim() : 0;
    const bool connected = processorRef.appConnected.load (std::memory_order_relaxed);
    // Green only when the companion is connected and every role is both mapped and reserved; any
    // of the three problems turns it yellow.
    statusLabel.setColour (juce::Label::textColourId, connected && inUse == 0 && unreserved == 0 ? COL_GREEN : COL_YELLOW);
    statusLabel.setText (inUse != 0        ? "  Virtual " + juce::String (inUse) + " is in use on another track"
                         : unreserved != 0 ? "  Virtual " + juce::String (unreserved) + " cannot be reserved for this track"
                         : connected       ? "  LIVE CONNECTED" : "  Waiting for TRYM LIVE...",
                         juce::dontSendNotification);

    latencyLabel.setText ("Latency: " + juce::String (processorRef.getLatencySamples()) + " samples",
                          juce::dontSendNotification);

    // Mono only disables and fades the right-hand combos; their parameters keep their values and
    // come back when mono is turned off.
    const bool mono = monoToggle.getToggleState();
    sendRCombo.setEnabled (! mono);
    retRCombo.setEnabled (! mono);
    sendRCombo.setAlpha (mono ? 0.35f : 1.0f);
    retRCombo.setAlpha (mono ? 0.35f : 1.0f);

    const float peaks[4] = { processorRef.inputPeakL.load (std::memory_order_relaxed),
                             processorRef.inputPeakR.load (std::memory_order_relaxed),
                             processorRef.outputPeakL.load (std::memory_order_relaxed),
                             processorRef.outputPeakR.load (std::memory_order_relaxed) };
    for (size_t i = 0; i < 4; ++i)
    {
        // A peak-hold with release: a louder peak shows at once, and a quieter one lets the level
        // fall by 0.92 per tick, about -10.9 dB after fifteen ticks (0.92^15 is 0.286).
        const float decayed = meterLevels[i] * 0.92f;
        meterLevels[i] = decayed > peaks[i] ? decayed : peaks[i];
    }

    // Repaints the whole window, so the meters, the scale and the connection dot all follow this
    // tick's values.
    repaint();
}
