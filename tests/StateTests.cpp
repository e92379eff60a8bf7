// Guards the saved-state blob that every host project keeps: its exact bytes,
// a faithful round trip, silent rejection of damaged blobs, and the leniencies
// that older projects rely on. Expected blobs are written out by hand here.

#include "PluginEditor.h"
#include "ProcessorTestSupport.h"

#include <pthread.h>

#include <cstring>
#include <functional>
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

// Hosts restore projects on threads with stacks of about 512 KiB, far less than
// the 8 MiB of a test's main thread. Restores that a recursing parser could
// overflow run on such a thread, so that the overflow crashes the test as it
// would crash the host.
void onHostSizedStack (const std::function<void()>& work)
{
    pthread_attr_t attributes;
    pthread_attr_init (&attributes);
    pthread_attr_setstacksize (&attributes, 512 * 1024);
    pthread_t thread;
    const int created = pthread_create (&thread, &attributes, [] (void* w) -> void*
    {
        (*static_cast<const std::function<void()>*> (w))();
        return nullptr;
    }, const_cast<std::function<void()>*> (&work));
    pthread_attr_destroy (&attributes);
    ASSERT_EQ (created, 0);
    pthread_join (thread, nullptr);
}

// `levels` elements inside one another below the root, the innermost empty: the
// document is then `levels + 1` elements deep.
std::string chain (int levels)
{
    std::string s;
    for (int i = 1; i < levels; ++i)
        s += "<N>";
    s += "<N/>";
    for (int i = 1; i < levels; ++i)
        s += "</N>";
    return s;
}

// Our document with `params`, its root carrying extra attributes a0="" a1="" ...
// and a last one that pads the text to exactly `size` bytes.
std::string paddedTo (size_t size, const std::string& params)
{
    const std::string head = declaration + " <HalvoHost", tail = ">" + params + "</HalvoHost>";
    std::string attributes;
    for (int i = 0; head.size() + attributes.size() + tail.size() + 32 < size; ++i)
        attributes += " a" + std::to_string (i) + "=\"\"";
    const size_t used = head.size() + attributes.size() + tail.size() + std::strlen (" pad=\"\"");
    attributes += " pad=\"" + std::string (size - used, 'x') + "\"";
    return head + attributes + tail;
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

// Every row is refused and leaves all six parameters as they were. Beside
// damaged blobs, the table holds what a project file could carry to make JUCE's
// XML parser overflow the restoring thread's stack or work without end: document
// types and their entities, nesting thousands deep, and sheer size. The restores
// run on a host-sized stack, where such a document crashes the test.
TEST (StateBlob, DamagedBlobsChangeNothing)
{
    ScopedChannels cleanup { 1, 2 };
    // Were any row accepted, every parameter would change.
    const std::string theirs = paramElements ("0.0", "0.0", "9.0", "9.0", "9.0", "9.0");
    const std::string good = declaration + " <HalvoHost>" + theirs + "</HalvoHost>";
    auto withinRoot = [&] (const std::string& extra) { return blob (declaration + " <HalvoHost>" + theirs + extra + "</HalvoHost>"); };
    auto withDoctype = [&] (const std::string& doctype, const std::string& extra) { return blob (declaration + " " + doctype + "<HalvoHost>" + theirs + extra + "</HalvoHost>"); };

    auto withFirstTextByteZero = blob (good);
    withFirstTextByteZero[8] = 0;
    // No terminator, a length beyond the data and lead bytes announcing
    // continuation bytes that never come: ignored, and the decoder stays in
    // bounds (AddressSanitizer watches this in CI).
    auto truncatedAtLeadByte = blob (declaration + " <HalvoHost>", 4096);
    truncatedAtLeadByte.pop_back();
    for (int i = 0; i < 6; ++i)
        truncatedAtLeadByte.push_back (0xFF);

    // JUCE expands a reference inside an entity's text by reading its name from
    // an offset that the leading "x" lines up; the entity then expands into
    // itself until the stack runs out.
    const std::string selfReferring = R"(<!DOCTYPE HalvoHost [<!ENTITY e "x&e;">]>)";
    std::string laughs = R"(<!DOCTYPE HalvoHost [<!ENTITY a "lol">)";
    for (char c = 'b'; c <= 'j'; ++c)
    {
        laughs += std::string ("<!ENTITY ") + c + " \"";
        for (int i = 0; i < 10; ++i)
            laughs += std::string ("&") + (char) (c - 1) + ";";
        laughs += "\">";
    }
    laughs += "]>";

    std::string repeatedFarApart = declaration + " <HalvoHost";
    for (int i = 0; i < 500; ++i)
        repeatedFarApart += " a" + std::to_string (i) + "=\"\"";
    repeatedFarApart += " a0=\"\">" + theirs + "</HalvoHost>";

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
        { "another root", blob (declaration + " <OtherPlugin>" + theirs + "</OtherPlugin>") },
        { "length shorter than the root", blob (good, (int64_t) good.size() - 20) },
        { "text ending in a UTF-8 lead byte", truncatedAtLeadByte },
        { "malformed UTF-8 inside the text", blob (declaration + " <HalvoHost>\xCC\xCC" + theirs + "</HalvoHost>") },
        { "a control character", withinRoot ("<NOTES text=\"\x01\"/>") },
        { "a switch set to nan", blob (declaration + " <HalvoHost>" + paramElements ("nan", "0.0", "9.0", "9.0", "9.0", "9.0") + "</HalvoHost>") },
        { "a channel set to inf", blob (declaration + " <HalvoHost>" + paramElements ("0.0", "0.0", "inf", "9.0", "9.0", "9.0") + "</HalvoHost>") },
        { "text after an inner processing instruction", blob (declaration + " <HalvoHost><?x?>e" + theirs + "</HalvoHost>") },
        { "an attribute given twice", blob (declaration + R"( <HalvoHost><PARAM id="mono" value="0.0" value="1.0"/></HalvoHost>)") },
        { "an attribute repeated after 500 others", blob (repeatedFarApart) },

        { "a document type", withDoctype ("<!DOCTYPE HalvoHost>", "") },
        { "an entity that expands into itself", withDoctype (selfReferring, R"(<NOTES text="&e;"/>)") },
        { "entities nested ten deep, ten times each", withDoctype (laughs, R"(<NOTES text="&j;"/>)") },
        { "a comment", withinRoot ("<!-- a note -->") },
        { "an entity XML does not define, in an attribute", withinRoot (R"(<NOTES text="&foo;"/>)") },
        { "an entity XML does not define, in text", withinRoot ("&nbsp;") },
        { "a predefined entity in capitals", withinRoot (R"(<NOTES text="&AMP;"/>)") },
        { "a reference to character 0", withinRoot (R"(<NOTES text="a&#0;b"/>)") },
        { "a reference to a control character", withinRoot (R"(<NOTES text="&#x1;"/>)") },
        { "a reference to a surrogate", withinRoot (R"(<NOTES text="&#xD800;"/>)") },
        { "a reference beyond Unicode", withinRoot (R"(<NOTES text="&#1114112;"/>)") },
        { "a reference without digits", withinRoot (R"(<NOTES text="&#x;"/>)") },
        { "a reference cut off by the end of the text", blob (declaration + " <HalvoHost>" + theirs + R"(<NOTES text="&#x)") },
        { "100,000 elements deep", withinRoot (chain (100000)) },
        { "9,000 elements deep, within the size bound", withinRoot (chain (9000)) },
        { "nine elements deep", withinRoot (chain (8)) },
        { "65,537 bytes of text", blob (paddedTo (65537, theirs)) },
    };

    HalvoHostProcessor p;
    const std::vector<float> before { 1, 1, 3, 4, 5, 6 };
    setAll (p, before);
    ChangeCounter counter;
    p.addListener (&counter);
    onHostSizedStack ([&]
    {
        for (const auto& c : cases)
        {
            restore (p, c.bytes);
            EXPECT_EQ (values (p), before) << c.label;
            if (values (p) != before)
                setAll (p, before); // so that one accepted row does not show again in the next
        }
    });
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
        // Text that ends at a zero byte before its length says: the rest, however
        // long, is not looked at.
        HalvoHostProcessor p;
        const std::string rest = doc + '\0' + std::string (100000, 'x');
        restore (p, blob (rest));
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

// The bounds on size and nesting are far above any real state, and a document
// right at them is still ours: restored, and saved again as it was. The padding
// is some 7,000 extra attributes on one element: looking for a repeated one pair
// by pair through JUCE's attribute list took 45 seconds for 2,000 and grows with
// the cube of their number.
TEST (StateBlob, DocumentsRightAtTheBoundsAreStillOurs)
{
    ScopedChannels cleanup { 1, 2 };
    const std::string params = paramElements ("0.0", "1.0", "4.0", "5.0", "6.0", "7.0");
    const std::vector<float> expected { 0, 1, 6, 7, 4, 5 };

    const struct { const char* label; std::string text; } cases[] = {
        { "65,536 bytes of text", paddedTo (65536, params) },
        { "eight elements deep", declaration + " <HalvoHost>" + params + chain (7) + "</HalvoHost>" },
    };

    for (const auto& c : cases)
    {
        HalvoHostProcessor p;
        onHostSizedStack ([&] { restore (p, blob (c.text)); });
        EXPECT_EQ (values (p), expected) << c.label;
        EXPECT_EQ (save (p), blob (c.text)) << c.label;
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
