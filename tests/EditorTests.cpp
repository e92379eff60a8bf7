// Guards the window a musician reads: selectors and toggles bound to the right
// parameters, the status/latency/mono/meter refresh tick by tick, the painted
// pixels (colours, scale positions, meter heights), and teardown while a host
// automates parameters from another thread.

#include "PluginEditor.h"
#include "ProcessorTestSupport.h"

#include <thread>

struct HalvoHostEditorTestAccess
{
    using E = HalvoHostEditor;
    static juce::ComboBox& combo (E& e, int role)
    {
        // The order of this array fixes what each role number means (0 send L, 1 send R, 2 return
        // L, 3 return R), matching channelIds below, so role must be 0 to 3.
        juce::ComboBox* boxes[] = { &e.sendLCombo, &e.sendRCombo, &e.retLCombo, &e.retRCombo };
        return *boxes[role];
    }
    static juce::ToggleButton& bypass (E& e) { return e.bypassToggle; }
    static juce::ToggleButton& mono (E& e) { return e.monoToggle; }
    static juce::Label& status (E& e) { return e.statusLabel; }
    static juce::Label& latency (E& e) { return e.latencyLabel; }
    // Returned by reference so a test can read the levels the timer computed and also overwrite
    // them before a render, bypassing the processor's peaks.
    static std::array<float, 4>& levels (E& e) { return e.meterLevels; }
};

using namespace halvo_test;
using EA = HalvoHostEditorTestAccess;

namespace
{
// Indexed by the same role numbers as EA::combo, so channelIds[role] names the parameter that the
// selector for that role is bound to.
const char* channelIds[] = { "send_l", "send_r", "ret_l", "ret_r" };

// The members are built in declaration order and destroyed in reverse. The editor goes first, then
// the processor, and the channel cleanup runs last, after nothing can still use the channels.
struct EditorFixture
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    std::unique_ptr<HalvoHostEditor> editor { dynamic_cast<HalvoHostEditor*> (p.createEditor()) };
    HalvoHostEditor& e = *editor;

    // Converts the normalised value back into the parameter's own range. Channel parameters then
    // read 1 to 65 (65 being None), and the toggles read 0 or 1.
    float param (const char* id) { auto* x = p.apvts.getParameter (id); return x->convertFrom0to1 (x->getValue()); }
};

TEST (EditorControls, SelectorsListSixtyFourChannelsThenNone)
{
    EditorFixture f;
    ASSERT_NE (f.editor, nullptr);
    EXPECT_EQ (f.e.getWidth(), 300);
    EXPECT_EQ (f.e.getHeight(), 420);
    EXPECT_FALSE (f.e.isResizable());
    for (int role = 0; role < 4; ++role)
    {
        auto& box = EA::combo (f.e, role);
        // 64 virtual channels and then None. None's ID of 65 equals its parameter value, just as
        // item ID n is channel n.
        ASSERT_EQ (box.getNumItems(), 65);
        EXPECT_EQ (box.getItemText (0), "Virtual 1");
        EXPECT_EQ (box.getItemText (41), "Virtual 42");
        EXPECT_EQ (box.getItemText (63), "Virtual 64");
        EXPECT_EQ (box.getItemText (64), "None");
        EXPECT_EQ (box.getItemId (64), 65);
    }
    // Defaults on a new editor.
    EXPECT_EQ (EA::combo (f.e, 0).getText(), "Virtual 1");
    // A new editor shows the defaults: both sends and both returns on channels 1 and 2.
    EXPECT_EQ (EA::combo (f.e, 1).getText(), "Virtual 2");
    EXPECT_EQ (EA::combo (f.e, 2).getText(), "Virtual 1");
    EXPECT_EQ (EA::combo (f.e, 3).getText(), "Virtual 2");
    EXPECT_FALSE (EA::bypass (f.e).getToggleState());
    EXPECT_FALSE (EA::mono (f.e).getToggleState());
    EXPECT_EQ (EA::bypass (f.e).getButtonText(), "Bypass");
    EXPECT_EQ (EA::mono (f.e).getButtonText(), "Mono");
}

TEST (EditorControls, SelectorsAndTogglesFollowAndSetTheirParameters)
{
    EditorFixture f;
    // Each row pairs a parameter value with the text the selector must show for it; 65 is the None
    // entry.
    const struct { float value; const char* text; } rows[] = {
        { 1, "Virtual 1" }, { 17, "Virtual 17" }, { 64, "Virtual 64" }, { 65, "None" },
    };
    for (int role = 0; role < 4; ++role)
    {
        auto& box = EA::combo (f.e, role);
        for (const auto& r : rows)
        {
            // First direction: a parameter change must update the selector's text.
            setParam (f.p, channelIds[role], r.value);
            EXPECT_EQ (box.getText(), r.text) << channelIds[role];

            // Moving the parameter to 5 first makes every selection a real change. The check after
            // it then proves the selector wrote r.value, rather than finding the value the
            // previous step left behind.
            setParam (f.p, channelIds[role], 5);
            box.setText (r.text, juce::sendNotificationSync);
            EXPECT_EQ (f.param (channelIds[role]), r.value) << channelIds[role] << " chosen " << r.text;
        }
    }

    // Both toggles go through the same round trip: the parameter drives the button, then the
    // button, set with a synchronous notification, drives the parameter.
    for (auto [toggle, id] : { std::pair { &EA::bypass (f.e), "bypass" }, std::pair { &EA::mono (f.e), "mono" } })
    {
        setParam (f.p, id, 1);
        EXPECT_TRUE (toggle->getToggleState()) << id;
        toggle->setToggleState (false, juce::sendNotificationSync);
        EXPECT_EQ (f.param (id), 0.0f) << id;
        toggle->setToggleState (true, juce::sendNotificationSync);
        EXPECT_EQ (f.param (id), 1.0f) << id;
    }
}

TEST (EditorControls, OpeningAndClosingChangesNoParameter)
{
    EditorFixture f;
    // Only the editors created in the loop exist from here on. The values set are all off the
    // defaults, so an editor that pushed its controls' initial state into the parameters would
    // show up.
    f.editor.reset();
    const std::vector<float> set { 1, 0, 64, 65, 3, 9 };
    const char* ids[] = { "bypass", "mono", "send_l", "send_r", "ret_l", "ret_r" };
    for (size_t i = 0; i < 6; ++i)
        setParam (f.p, ids[i], set[i]);
    for (int i = 0; i < 10; ++i)
    {
        std::unique_ptr<juce::AudioProcessorEditor> e (f.p.createEditor());
        // Lets pending messages run while each editor is alive, so any deferred write from its
        // construction would happen before it is destroyed.
        pumpMessages (1);
    }
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ (f.param (ids[i]), set[i]) << ids[i];
}

//==============================================================================
TEST (EditorRefresh, StatusLatencyAndMonoFollowTheProcessor)
{
    EditorFixture f;
    // The labels are checked before any timerCallback, so only the constructor's state is seen.
    EXPECT_EQ (EA::status (f.e).getText(), "") << "labels stay empty until the first tick";
    EXPECT_EQ (EA::latency (f.e).getText(), "");

    const juce::Colour green (0xFF44FF88), yellow (0xFFFFCC44);
    struct Tick { bool connected; bool prepare; bool mono; const char* status; juce::Colour colour; const char* latency; };
    // Each row is one timer tick. Latency reads 0 until prepareToPlay(48000, 512) and then stays
    // 1024, even after the connection drops. Mono disables and dims only the right-hand selectors
    // (roles 1 and 3).
    const Tick ticks[] = {
        { false, false, false, "  Waiting for TRYM LIVE...", yellow, "Latency: 0 samples" },
        { true,  false, false, "  LIVE CONNECTED", green, "Latency: 0 samples" },
        { true,  true,  true,  "  LIVE CONNECTED", green, "Latency: 1024 samples" },
        { false, false, true,  "  Waiting for TRYM LIVE...", yellow, "Latency: 1024 samples" },
        { false, false, false, "  Waiting for TRYM LIVE...", yellow, "Latency: 1024 samples" },
    };
    for (const auto& t : ticks)
    {
        f.p.appConnected.store (t.connected);
        if (t.prepare)
            f.p.prepareToPlay (48000.0, 512);
        setParam (f.p, "mono", t.mono ? 1.0f : 0.0f);
        f.e.timerCallback();

        EXPECT_EQ (EA::status (f.e).getText(), t.status);
        EXPECT_EQ (EA::status (f.e).findColour (juce::Label::textColourId), t.colour);
        EXPECT_EQ (EA::latency (f.e).getText(), t.latency);
        EXPECT_EQ (EA::latency (f.e).findColour (juce::Label::textColourId), juce::Colour (0xFF666688));
        for (int role : { 1, 3 })
        {
            EXPECT_EQ (EA::combo (f.e, role).isEnabled(), ! t.mono);
            // Component alpha is kept in 1/255 steps, so 0.35 reads back only to within about
            // 0.002.
            EXPECT_NEAR (EA::combo (f.e, role).getAlpha(), t.mono ? 0.35f : 1.0f, 0.004f);
        }
        for (int role : { 0, 2 })
        {
            EXPECT_TRUE (EA::combo (f.e, role).isEnabled());
            EXPECT_EQ (EA::combo (f.e, role).getAlpha(), 1.0f);
        }
    }
}

TEST (EditorRefresh, MetersRiseAtOnceAndFallByEightPercentATick)
{
    EditorFixture f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Tick { float peak; float shown; };
    // The shown level is the higher of the new peak and the previous level times 0.92. For
    // example, 0.4232 × 0.92 = 0.389344 still beats a peak of 0.3, while a peak of 0.6 replaces
    // it.
    const Tick ticks[] = {
        { 0.5f, 0.5f },     // instant rise
        { 0.0f, 0.46f },    // 0.5 x 0.92
        { 0.0f, 0.4232f },  // 0.46 x 0.92
        { 0.3f, 0.389344f },// the decayed level still tops a lower peak
        { 0.6f, 0.6f },     // a higher peak jumps
        { nan, nan },       // shown as such for one tick
        { 0.2f, 0.2f },     // and replaced by the next numeric peak
    };
    for (const auto& t : ticks)
    {
        // All four peaks get the same value, so every meter must follow the same sequence.
        for (auto* peak : { &f.p.inputPeakL, &f.p.inputPeakR, &f.p.outputPeakL, &f.p.outputPeakR })
            peak->store (t.peak);
        f.e.timerCallback();
        for (float level : EA::levels (f.e))
        {
            if (std::isnan (t.shown))
                EXPECT_TRUE (std::isnan (level));
            else
                EXPECT_FLOAT_EQ (level, t.shown);
        }
    }

    // Each meter follows its own peak.
    f.p.inputPeakL.store (0.1f);
    f.p.inputPeakR.store (0.2f);
    f.p.outputPeakL.store (0.3f);
    f.p.outputPeakR.store (0.4f);
    // Without this reset the meters would start from the last row's 0.2. Meter 0 would then show
    // 0.2 × 0.92 = 0.184 rather than its own 0.1.
    EA::levels (f.e) = { 0, 0, 0, 0 };
    f.e.timerCallback();
    EXPECT_EQ (EA::levels (f.e), (std::array<float, 4> { 0.1f, 0.2f, 0.3f, 0.4f }));
}

//==============================================================================
juce::Image render (HalvoHostEditor& e)
{
    // The snapshot is taken at scale 1.0 over the local bounds, so image pixels use the same
    // coordinates as the paint code.
    return e.createComponentSnapshot (e.getLocalBounds(), true, 1.0f);
}

// src over dst with src's alpha, as the renderer blends a translucent colour.
juce::Colour over (juce::Colour dst, uint32_t argb)
{
    const juce::Colour src (argb);
    // The blend uses the alpha in argb. 0x99 is 153/255, so 0x99666688 is the scale colour at 60 %
    // over dst.
    return dst.overlaidWith (src);
}

void expectColour (const juce::Image& img, int x, int y, juce::Colour want, const char* what, int tolerance = 2)
{
    const auto got = img.getPixelAt (x, y);
    // Only RGB is compared; the tolerance of 2 per channel absorbs rounding in the renderer's
    // blending.
    const bool close = std::abs (got.getRed() - want.getRed()) <= tolerance
                    && std::abs (got.getGreen() - want.getGreen()) <= tolerance
                    && std::abs (got.getBlue() - want.getBlue()) <= tolerance;
    EXPECT_TRUE (close) << what << " at (" << x << ", " << y << "): got " << got.toDisplayString (true)
                        << ", want " << want.toDisplayString (true);
}

const juce::Colour bg (0xFF0E0E1A), panel (0xFF1A1A2E), meterBg (0xFF0A0A14);
const juce::Colour green (0xFF44FF88), yellow (0xFFFFCC44), red (0xFFFF4444);

TEST (EditorPaint, BackgroundHeaderDotAndScale)
{
    EditorFixture f;
    f.e.timerCallback();
    auto img = render (f.e);

    expectColour (img, 290, 205, bg, "window background");
    expectColour (img, 200, 5, panel, "header band");
    // A one-pixel line centred on a whole coordinate straddles two pixel rows,
    // each covered by half.
    for (int y : { 35, 36 })
    {
        // The rule is drawn at alpha 0.4 (the meter rule at 0.25) and covers each row only by
        // half, hence the product. Row 35 lies on the header panel and row 36 on the background,
        // and the meter rule sits 174 rows lower on background.
        expectColour (img, 200, y, (y == 35 ? panel : bg).overlaidWith (juce::Colour (0xFF7755FF).withAlpha (0.4f * 0.5f)), "header rule");
        expectColour (img, 280, y + 174, bg.overlaidWith (juce::Colour (0xFF7755FF).withAlpha (0.25f * 0.5f)), "meter rule");
    }
    expectColour (img, 200, 37, bg, "below the header rule");
    // The waiting colour needs the timerCallback above, since the connection flag is still false.
    expectColour (img, 17, 169, yellow, "status dot while waiting");

    f.p.appConnected.store (true);
    img = render (f.e);
    expectColour (img, 17, 169, green, "status dot while connected");

    // The scale lines show in the gap between the send meters; -10 and -20 sit
    // at 259 and 291, where single-precision truncation puts them.
    const auto line = over (bg, 0x99666688);
    // The meter rows below fit a 160-pixel scale from y 228 to 388 spanning 50 dB. On that scale
    // these eleven lines fall every 5 dB, about 16 pixels apart.
    for (int y : { 228, 244, 259, 276, 291, 308, 324, 340, 356, 372, 388 })
    {
        expectColour (img, 66, y, line, "scale line");
        expectColour (img, 262, y, line, "scale line beside the return meters");
    }
    // Each row is one pixel off a scale line, proving the lines are one pixel thick.
    for (int y : { 243, 260, 292, 389 })
        expectColour (img, 66, y, bg, "between scale lines");
}

TEST (EditorPaint, MeterHeightsAndColours)
{
    EditorFixture f;
    // Meters 0..3 have their middle column at x 38, 94, 176 and 232.
    struct Row { float level; int meter; int litY; juce::Colour lit; int darkY; const char* what; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // On the 160-pixel, 50 dB scale, 0.5 is −6.02 dB: 160 × 43.98 / 50 ≈ 140.7 pixels high, with
    // its top near 247.3. Row 250 is therefore lit and row 246 dark. Likewise 0.1 is −20 dB, which
    // gives 96 pixels and a top at exactly 292.
    const Row rows[] = {
        { 0.1f,    0, 292, green,  291, "level 0.1 tops out exactly at 292" },
        { 1.0f,    1, 228, red,    -1,  "level 1.0 fills the meter in red" },
        { 2.0f,    2, 228, red,    -1,  "level 2.0 is no taller than the meter" },
        { 0.5f,    3, 250, yellow, 246, "level 0.5 is yellow, about 140.7 high" },
        { 0.49f,   0, 300, green,  -1,  "just below 0.5 is green" },
        { 0.0035f, 1, 386, green,  384, "about -49 dB draws a sliver" },
        { 0.0031f, 0, -1,  green,  386, "below -50 dB draws nothing" },
        { nan,     1, -1,  green,  386, "not a number draws nothing" },
        { -0.5f,   2, -1,  green,  386, "a negative level draws nothing" },
        { 0.0f,    3, -1,  green,  386, "silence draws nothing" },
    };
    const int middle[] = { 38, 94, 176, 232 };
    for (const auto& r : rows)
    {
        // Every row starts from silence on all meters, so only the meter under test is lit.
        EA::levels (f.e) = { 0, 0, 0, 0 };
        EA::levels (f.e)[(size_t) r.meter] = r.level;
        auto img = render (f.e);
        const int x = middle[r.meter];
        if (r.litY >= 0)
        {
            expectColour (img, x, r.litY, r.lit, r.what);
            // Row 386 near the bottom is checked as well, so the bar must reach down from its top
            // rather than float.
            expectColour (img, x, 386, r.lit, r.what);
        }
        if (r.darkY >= 0)
            expectColour (img, x, r.darkY, meterBg, r.what);
    }
}

TEST (EditorPaint, MonoHidesTheRightHandMeters)
{
    EditorFixture f;
    // Every meter is set to full, red in stereo, so a hidden meter shows up as plain background in
    // mono.
    EA::levels (f.e) = { 1.0f, 1.0f, 1.0f, 1.0f };
    auto stereo = render (f.e);
    expectColour (stereo, 94, 300, red, "right send meter in stereo");
    expectColour (stereo, 232, 300, red, "right return meter in stereo");

    setParam (f.p, "mono", 1.0f);
    auto mono = render (f.e);
    expectColour (mono, 38, 300, red, "left send meter stays");
    expectColour (mono, 176, 300, red, "left return meter stays");
    expectColour (mono, 94, 300, bg, "right send meter hidden");
    expectColour (mono, 232, 300, bg, "right return meter hidden");
    // The scale line at 291 still crosses the space the right send meter leaves.
    expectColour (mono, 94, 291, over (bg, 0x99666688), "scale runs across the empty area");

    // Counts pixels noticeably brighter than the background inside a box. The boxes at y 390 to
    // 399 lie under the meters, where their letters are drawn.
    auto inkIn = [] (const juce::Image& img, int x0, int y0, int w, int h)
    {
        int ink = 0;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                ink += img.getPixelAt (x, y).getBrightness() > bg.getBrightness() + 0.1f;
        return ink;
    };
    EXPECT_GT (inkIn (stereo, 68, 390, 52, 10), 0) << "\"R\" under the right send meter in stereo";
    EXPECT_EQ (inkIn (mono, 68, 390, 52, 10), 0) << "no \"R\" in mono";
    // The box under the right return meter, where its "R" would be.
    EXPECT_EQ (inkIn (mono, 206, 390, 52, 10), 0);
    EXPECT_GT (inkIn (mono, 150, 390, 52, 10), 0) << "\"L\" stays";
}

//==============================================================================
TEST (EditorTeardown, ClosingWhileTheHostAutomatesFromAnotherThread)
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    std::atomic<bool> stop { false };
    // Sweeps send_l through all 65 choices and flips mono on every pass, with no pause, for as
    // long as editors are being opened and closed.
    std::thread automation ([&]
    {
        auto* sendL = p.apvts.getParameter ("send_l");
        auto* mono = p.apvts.getParameter ("mono");
        for (int i = 0; ! stop.load(); ++i)
        {
            sendL->setValueNotifyingHost ((float) (i % 65) / 64.0f);
            mono->setValueNotifyingHost ((float) (i % 2));
        }
    });
    for (int round = 0; round < 30; ++round)
    {
        // Each editor lives for one round: messages are pumped, one timer tick is forced, and it
        // is destroyed while the automation thread keeps writing.
        std::unique_ptr<juce::AudioProcessorEditor> e (p.createEditor());
        pumpMessages (3);
        dynamic_cast<HalvoHostEditor*> (e.get())->timerCallback();
    }
    stop.store (true);
    // The thread is joined before the processor it uses goes out of scope.
    automation.join();
    // Messages posted by the last parameter changes are delivered with no editor alive.
    pumpMessages (5);
    SUCCEED() << "no crash and, under ThreadSanitizer, no race";
}
} // namespace
