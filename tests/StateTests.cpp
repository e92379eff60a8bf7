// Guards the saved-state blob that every host project keeps: its exact bytes,
// a faithful round trip, silent rejection of damaged blobs, and the leniencies
// that older projects rely on. Expected blobs are written out by hand here.

#include "PluginEditor.h"
#include "ProcessorTestSupport.h"

#include <thread>

using namespace halvo_test;

namespace
{
const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

std::string paramElements (const char* bypass, const char* mono, const char* rl, const char* rr, const char* sl, const char* sr)
{
    return std::string (R"(<PARAM id="bypass" value=")") + bypass + R"("/>)"
         + R"(<PARAM id="mono" value=")" + mono + R"("/>)"
         + R"(<PARAM id="ret_l" value=")" + rl + R"("/>)"
         + R"(<PARAM id="ret_r" value=")" + rr + R"("/>)"
         + R"(<PARAM id="send_l" value=")" + sl + R"("/>)"
         + R"(<PARAM id="send_r" value=")" + sr + R"("/>)";
}

// "VC2!", a little-endian length, the text and a closing zero byte.
std::vector<uint8_t> blob (const std::string& text, int64_t lengthField = -1, const char* magic = "VC2!")
{
    const uint32_t len = lengthField < 0 ? (uint32_t) text.size() : (uint32_t) lengthField;
    std::vector<uint8_t> b (magic, magic + 4);
    for (int i = 0; i < 4; ++i)
        b.push_back ((uint8_t) (len >> (8 * i)));
    b.insert (b.end(), text.begin(), text.end());
    b.push_back (0);
    return b;
}

std::vector<float> values (HalvoHostProcessor& p)
{
    std::vector<float> v;
    for (auto* param : p.getParameters())
        v.push_back (dynamic_cast<juce::RangedAudioParameter*> (param)->convertFrom0to1 (param->getValue()));
    return v;
}

void setAll (HalvoHostProcessor& p, std::vector<float> v)
{
    const char* ids[] = { "bypass", "mono", "send_l", "send_r", "ret_l", "ret_r" };
    for (size_t i = 0; i < 6; ++i)
        setParam (p, ids[i], v[i]);
}

std::vector<uint8_t> save (HalvoHostProcessor& p)
{
    juce::MemoryBlock mb ("stale data that must go", 23);
    p.getStateInformation (mb);
    auto* d = static_cast<const uint8_t*> (mb.getData());
    return { d, d + mb.getSize() };
}

void restore (HalvoHostProcessor& p, const std::vector<uint8_t>& b)
{
    p.setStateInformation (b.data(), (int) b.size());
}

struct ChangeCounter final : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++changes; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    std::atomic<int> changes { 0 };
};

TEST (StateBlob, DefaultBlobByteByByte)
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    const auto b = save (p);
    const std::string text = declaration + " <HalvoHost>" + paramElements ("0.0", "0.0", "1.0", "2.0", "1.0", "2.0") + "</HalvoHost>";
    EXPECT_EQ (b, blob (text));
    ASSERT_GE (b.size(), 9u);
    EXPECT_EQ (std::vector<uint8_t> (b.begin(), b.begin() + 4), (std::vector<uint8_t> { 0x56, 0x43, 0x32, 0x21 }));
    EXPECT_EQ ((uint32_t) (b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24), (uint32_t) b.size() - 9);
    EXPECT_EQ (b.back(), 0);
}

TEST (StateBlob, RoundTripRestoresAllSixAndSavesTheSameBytes)
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    const std::vector<float> changed { 1, 1, 64, 65, 7, 33 };
    setAll (p, changed);
    const auto saved = save (p);
    const std::string text = declaration + " <HalvoHost>" + paramElements ("1.0", "1.0", "7.0", "33.0", "64.0", "65.0") + "</HalvoHost>";
    EXPECT_EQ (saved, blob (text));

    setAll (p, { 0, 0, 1, 2, 1, 2 });
    restore (p, saved);
    EXPECT_EQ (values (p), changed);
    EXPECT_EQ (save (p), saved);

    // Restoring what was just saved is no change at all for the host.
    ChangeCounter counter;
    p.addListener (&counter);
    restore (p, saved);
    p.removeListener (&counter);
    EXPECT_EQ (counter.changes.load(), 0);

    // A second instance, as when a project is reopened.
    HalvoHostProcessor reopened;
    restore (reopened, saved);
    EXPECT_EQ (values (reopened), changed);
}

TEST (StateBlob, DamagedBlobsChangeNothing)
{
    ScopedChannels cleanup { 1, 2 };
    const std::string good = declaration + " <HalvoHost>" + paramElements ("1.0", "1.0", "9.0", "9.0", "9.0", "9.0") + "</HalvoHost>";
    auto withFirstTextByteZero = blob (good);
    withFirstTextByteZero[8] = 0;
    // No terminator, a length beyond the data and lead bytes announcing
    // continuation bytes that never come: ignored, and the decoder stays in
    // bounds (AddressSanitizer watches this in CI).
    auto truncatedAtLeadByte = blob (declaration + " <HalvoHost>", 4096);
    truncatedAtLeadByte.pop_back();
    for (int i = 0; i < 6; ++i)
        truncatedAtLeadByte.push_back (0xFF);

    const struct { const char* label; std::vector<uint8_t> bytes; } cases[] = {
        { "empty", {} },
        { "eight bytes", { 0x56, 0x43, 0x32, 0x21, 1, 0, 0, 0 } },
        { "wrong magic", blob (good, -1, "VC3!") },
        { "reversed magic", blob (good, -1, "!2CV") },
        { "length 0", blob (good, 0) },
        { "length 0x80000000", blob (good, 0x80000000LL) },
        { "length 0xFFFFFFFF", blob (good, 0xFFFFFFFFLL) },
        { "first text byte 0", withFirstTextByteZero },
        { "malformed XML", blob (declaration + " <HalvoHost><PARAM id=\"bypass\" value=\"1\"</HalvoHost>") },
        { "not XML at all", blob ("hello") },
        { "another root", blob (declaration + " <OtherPlugin>" + paramElements ("1.0", "1.0", "9.0", "9.0", "9.0", "9.0") + "</OtherPlugin>") },
        { "length shorter than the root", blob (good, (int64_t) good.size() - 20) },
        { "text ending in a UTF-8 lead byte", truncatedAtLeadByte },
        { "malformed UTF-8 inside the text", blob (declaration + " <HalvoHost>\xCC\xCC" + paramElements ("1.0", "1.0", "9.0", "9.0", "9.0", "9.0") + "</HalvoHost>") },
        { "a switch set to nan", blob (declaration + " <HalvoHost>" + paramElements ("nan", "1.0", "9.0", "9.0", "9.0", "9.0") + "</HalvoHost>") },
        { "a channel set to inf", blob (declaration + " <HalvoHost>" + paramElements ("1.0", "1.0", "inf", "9.0", "9.0", "9.0") + "</HalvoHost>") },
        { "text after an inner processing instruction", blob (declaration + " <HalvoHost><?x?>e" + paramElements ("1.0", "1.0", "9.0", "9.0", "9.0", "9.0") + "</HalvoHost>") },
        { "an attribute given twice", blob (declaration + R"( <HalvoHost><PARAM id="mono" value="1.0" value="0.0"/></HalvoHost>)") },
    };

    HalvoHostProcessor p;
    const std::vector<float> before { 0, 1, 3, 4, 5, 6 };
    setAll (p, before);
    ChangeCounter counter;
    p.addListener (&counter);
    for (const auto& c : cases)
    {
        restore (p, c.bytes);
        EXPECT_EQ (values (p), before) << c.label;
    }
    p.removeListener (&counter);
    EXPECT_EQ (counter.changes.load(), 0);
}

TEST (StateBlob, LeniencyThatStoredProjectsRelyOn)
{
    ScopedChannels cleanup { 1, 2 };
    const std::string doc = declaration + " <HalvoHost>" + paramElements ("0.0", "1.0", "4.0", "5.0", "6.0", "7.0") + "</HalvoHost>";
    const std::vector<float> expected { 0, 1, 6, 7, 4, 5 };

    {
        // A length field larger than the data: what is there is used.
        HalvoHostProcessor p;
        restore (p, blob (doc, (int64_t) doc.size() + 5000));
        EXPECT_EQ (values (p), expected);
    }
    {
        // A length field shorter than the data: the rest is not looked at.
        HalvoHostProcessor p;
        restore (p, blob (doc + "<garbage that does not parse", (int64_t) doc.size()));
        EXPECT_EQ (values (p), expected);
    }
    {
        // Another letter case for the root is accepted and kept as written.
        HalvoHostProcessor p;
        const std::string lower = declaration + " <halvohost>" + paramElements ("0.0", "1.0", "4.0", "5.0", "6.0", "7.0") + "</halvohost>";
        restore (p, blob (lower));
        EXPECT_EQ (values (p), expected);
        EXPECT_EQ (save (p), blob (lower));
    }
    {
        // Attributes and elements this version does not know survive a save.
        HalvoHostProcessor p;
        const std::string extra = declaration + R"( <HalvoHost theme="dark">)"
            + paramElements ("1.0", "0.0", "4.0", "5.0", "6.0", "7.0") + R"(<NOTES text="a &amp; b"/></HalvoHost>)";
        restore (p, blob (extra));
        EXPECT_EQ (values (p), (std::vector<float> { 1, 0, 6, 7, 4, 5 }));
        EXPECT_EQ (save (p), blob (extra));
    }
}

TEST (StateBlob, RestoreFromAnotherThreadWhileProcessingWithTheEditorOpen)
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    p.prepareToPlay (48000.0, 256);
    std::unique_ptr<juce::AudioProcessorEditor> editor (p.createEditor());

    const auto a = blob (declaration + " <HalvoHost>" + paramElements ("0.0", "1.0", "1.0", "2.0", "1.0", "2.0") + "</HalvoHost>");
    const auto b = blob (declaration + " <HalvoHost>" + paramElements ("0.0", "0.0", "1.0", "65.0", "1.0", "2.0") + "</HalvoHost>");

    std::atomic<bool> stop { false };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            buffer.clear();
            p.processBlock (buffer, midi);
        }
    });
    std::thread host ([&]
    {
        for (int i = 0; i < 300; ++i)
        {
            restore (p, i % 2 == 0 ? a : b);
            juce::MemoryBlock mb;
            p.getStateInformation (mb);
        }
    });
    for (int i = 0; i < 100; ++i)
    {
        pumpMessages (2);
        p.timerCallback();
    }
    host.join();
    stop.store (true);
    audio.join();
    pumpMessages (20);
    editor.reset();

    EXPECT_EQ (values (p), (std::vector<float> { 0, 0, 1, 2, 1, 65 })) << "the last restore wins";
}
} // namespace
