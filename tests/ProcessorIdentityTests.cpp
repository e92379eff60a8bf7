// Guards what a host sees of the processor before any audio flows: the six
// parameters (order, IDs, names, defaults, text, normalisation), the accepted bus
// layouts, the identity answers, and the default channels it creates on
// construction without clearing channels that already carry data.

#include "ProcessorTestSupport.h"

using namespace halvo_test;
using juce::AudioChannelSet;

namespace
{
TEST (Parameters, OrderIdsNamesDefaultsAndText)
{
    // The cleanup object is declared before the processor, so its destructor runs after the
    // processor's at the end of the test.
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    const struct { const char* id; const char* name; float defaultPlain; const char* text; } expected[] = {
        { "bypass", "Bypass", 0.0f, "Off" },
        { "mono", "Mono", 0.0f, "Off" },
        { "send_l", "Send L", 1.0f, "1" },
        { "send_r", "Send R", 2.0f, "2" },
        { "ret_l", "Return L", 1.0f, "1" },
        { "ret_r", "Return R", 2.0f, "2" },
    };

    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), 6);
    for (int i = 0; i < 6; ++i)
    {
        // The cast must succeed for every entry, because the ID, the range conversions and the
        // text all come from RangedAudioParameter rather than the base AudioProcessorParameter.
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (param, nullptr);
        const auto& e = expected[i];
        EXPECT_EQ (param->getParameterID(), e.id);
        EXPECT_EQ (param->getName (64), e.name);
        // The default is compared in plain units: the normalised value is mapped back through the
        // parameter's range, so send_r must read 2.0, not the normalised position of 2.
        EXPECT_FLOAT_EQ (param->convertFrom0to1 (param->getValue()), e.defaultPlain) << e.id;
        EXPECT_EQ (param->getCurrentValueAsText(), e.text) << e.id;
        EXPECT_TRUE (param->isAutomatable());
        EXPECT_FALSE (param->isMetaParameter());
        EXPECT_EQ (param->getLabel(), "");
    }
    // The "bypass" entry is not the host's bypass parameter, so a host treats it as one more
    // automatable parameter.
    EXPECT_EQ (p.getBypassParameter(), nullptr);
}

TEST (Parameters, ChannelValuesNormaliseAndReadAsText)
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    auto* sendL = p.apvts.getParameter ("send_l");
    // The table implies a linear map from plain 1..65 onto 0..1, normalised = (plain - 1) / 64.
    // For example, 33 gives 32/64 = 0.5, 64 gives 63/64, and 65 is the top of the range at 1.0.
    const struct { float plain; float normalised; const char* text; } cases[] = {
        { 1.0f, 0.0f, "1" }, { 33.0f, 0.5f, "33" }, { 64.0f, 63.0f / 64.0f, "64" }, { 65.0f, 1.0f, "65" },
    };
    for (const auto& c : cases)
    {
        EXPECT_FLOAT_EQ (sendL->convertTo0to1 (c.plain), c.normalised);
        // The value is set before the text is read, because getCurrentValueAsText reads the
        // current value and not the case's plain number.
        sendL->setValueNotifyingHost (c.normalised);
        EXPECT_EQ (sendL->getCurrentValueAsText(), c.text);
        // Parsing the text must land back on the same normalised value, so a value typed in the
        // host and a value shown by the host agree.
        EXPECT_FLOAT_EQ (sendL->getValueForText (c.text), c.normalised);
    }
    // The 65 steps are one per whole channel number from 1 to 65.
    EXPECT_EQ (sendL->getNumSteps(), 65);
}

TEST (Layouts, OnlyMatchingMonoOrStereo)
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    const struct { const char* label; AudioChannelSet in, out; bool accepted; } cases[] = {
        { "mono/mono", AudioChannelSet::mono(), AudioChannelSet::mono(), true },
        { "stereo/stereo", AudioChannelSet::stereo(), AudioChannelSet::stereo(), true },
        { "mono/stereo", AudioChannelSet::mono(), AudioChannelSet::stereo(), false },
        { "stereo/mono", AudioChannelSet::stereo(), AudioChannelSet::mono(), false },
        { "LCR", AudioChannelSet::createLCR(), AudioChannelSet::createLCR(), false },
        { "5.1", AudioChannelSet::create5point1(), AudioChannelSet::create5point1(), false },
        { "discrete 2", AudioChannelSet::discreteChannels (2), AudioChannelSet::discreteChannels (2), false },
        { "both disabled", AudioChannelSet::disabled(), AudioChannelSet::disabled(), false },
    };
    for (const auto& c : cases)
    {
        // Each layout has one input bus and one output bus, the same bus count the processor
        // reports below, so only the channel sets decide acceptance.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), c.accepted) << c.label;
    }
    EXPECT_EQ (p.getBusCount (true), 1);
    EXPECT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    // A new instance's main input bus has two channels, which is the stereo layout.
    EXPECT_EQ (p.getMainBusNumInputChannels(), 2);
}

TEST (Identity, AnswersAHostAsks)
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    EXPECT_EQ (p.getName(), "TRYM HOST");
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);
    // There is one program, so asking for program 3 leaves the current program at 0.
    p.setCurrentProgram (3);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
    // An index past the single program still returns an empty name and does not fail.
    EXPECT_EQ (p.getProgramName (7), "");
    EXPECT_FALSE (p.supportsDoublePrecisionProcessing());
    EXPECT_EQ (p.getLatencySamples(), 0);
}

// An instance takes no channel until it is prepared, restored or its timer ticks,
// whichever comes first: a host builds every instance of a project before it
// restores them, and defaults taken at construction would be held from the track
// that wants them. A restore connects at once to the channels it asks for.
TEST (Construction, TakesItsChannelsAtTheFirstPreparationRestoreOrTimerTick)
{
    enum class First { timerTick, preparation, restore };
    const struct { const char* label; First first; int sendL, sendR; } cases[] = {
        { "timer tick", First::timerTick, 1, 2 },
        { "preparation", First::preparation, 1, 2 },
        { "restore to 3 and 4", First::restore, 3, 4 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        ScopedChannels cleanup { 1, 2, 3, 4 };

        // The state is saved from a separate instance that is set to channels 3 and 4 and
        // destroyed at once, so only the saved bytes carry those channels into the restore case.
        juce::MemoryBlock saved;
        {
            HalvoHostProcessor source;
            setChannels (source, 3, 4, 3, 4);
            source.getStateInformation (saved);
        }
        auto first = std::make_unique<HalvoHostProcessor>();
        for (int role = 0; role < 4; ++role)
            EXPECT_EQ (Access::conn (*first, role).segment.load(), nullptr) << "built without a channel";
        for (int ch = 1; ch <= 4; ++ch)
            EXPECT_FALSE (CompanionView (ch)) << "channel " << ch << " made at construction";

        // Exactly one of the three triggers runs in each case. The checks above show that nothing
        // is connected before it.
        if (c.first == First::timerTick)   first->timerCallback();
        if (c.first == First::preparation) first->prepareToPlay (48000.0, 256);
        if (c.first == First::restore)     first->setStateInformation (saved.getData(), (int) saved.getSize());

        for (int role = 0; role < 4; ++role)
        {
            auto& conn = Access::conn (*first, role);
            EXPECT_NE (conn.segment.load(), nullptr) << role;
            // Roles with an even index take the left channel and odd roles take the right. In the
            // restore case, role 2 (Return L) must read 3 and role 3 must read 4.
            EXPECT_EQ (conn.channel.load(), role % 2 == 0 ? c.sendL : c.sendR) << role;
        }
        // Send and return of one side are two mappings of one object.
        EXPECT_NE (Access::conn (*first, sendL).segment.load(), Access::conn (*first, retL).segment.load());
        // Only in the restore case can channel 1 be checked for absence, since the other cases
        // connect to channels 1 and 2 themselves.
        if (c.first == First::restore)
            EXPECT_FALSE (CompanionView (1)) << "a restored instance never touched the defaults";

        CompanionView viewL (c.sendL), viewR (c.sendR);
        ASSERT_TRUE (viewL && viewR);
        EXPECT_EQ (viewL->magic.load(), TrymIPC::SEGMENT_MAGIC);
        EXPECT_EQ (viewL->channel.load(), c.sendL);
        EXPECT_EQ (viewR->channel.load(), c.sendR);

        // A second instance on the same channels leaves the first one's rings alone.
        viewL->sendRing.writeIndex.store (4096);
        // Marker values are written into the first instance's rings, so any reset done by the
        // second instance would show up in the checks below.
        viewR->returnRing.planes[0][10] = 0.75f;
        HalvoHostProcessor second;
        second.timerCallback();
        // channelInUseElsewhere gives the number of a wanted channel held by another instance, or
        // 0 if none is held. After a restore the first instance holds 3 and 4, which leaves the
        // defaults free for the second.
        EXPECT_EQ (second.channelInUseElsewhere(), c.first == First::restore ? 0 : 1);
        EXPECT_EQ (viewL->sendRing.writeIndex.load(), 4096u);
        EXPECT_EQ (viewR->returnRing.planes[0][10], 0.75f);
    }
}

//==============================================================================
TEST (Connections, ConnectDisconnectAndTheApplyRule)
{
    ScopedChannels cleanup { 1, 2, 5, 6 };
    HalvoHostProcessor p;

    // Reconnecting to the same channel lets go of the old mapping first.
    Access::connect (p, sendL, 1);
    {
        CompanionView ch1 (1);
        ASSERT_TRUE (ch1);
        // The test raises the flag by hand. Reading 0 after reconnecting to channel 1 shows that
        // the earlier mapping was released before the new one was made.
        ch1->pluginActive.store (1);
        Access::connect (p, sendL, 1);
        EXPECT_EQ (ch1->pluginActive.load(), 0u);
        EXPECT_NE (Access::conn (p, sendL).segment.load(), nullptr);
    }

    // Each row gives the role's channel number and whether it is mapped before apply, the channel
    // it is asked for, and the expected outcome.
    struct Row { const char* label; int startChannel; bool startMapped; int wanted; int endChannel; bool endMapped; };
    const Row rows[] = {
        { "off disconnects",                 5, true,  65, 0, false },
        { "off again does nothing visible",  0, false, 65, 0, false },
        { "another channel connects",        5, true,  6,  6, true },
        { "same channel mapped is kept",     5, true,  5,  5, true },
        { "unconnected same number retries", 5, false, 5,  5, true },
        { "from off to a channel",           0, false, 6,  6, true },
    };
    for (const auto& r : rows)
    {
        // An unmapped start is made by disconnecting and then storing the number alone, the same
        // state a failed open leaves behind.
        if (r.startMapped) Access::connect (p, retR, r.startChannel);
        else { Access::disconnect (p, retR); Access::conn (p, retR).channel.store (r.startChannel); }

        auto* before = Access::conn (p, retR).segment.load();
        Access::apply (p, retR, r.wanted);
        auto& c = Access::conn (p, retR);
        EXPECT_EQ (c.channel.load(), r.endChannel) << r.label;
        EXPECT_EQ (c.segment.load() != nullptr, r.endMapped) << r.label;
        // When a role is mapped and asked for its own channel, the mapping pointer must not change
        // at all, not just stay non-null.
        if (r.startMapped && r.wanted == r.startChannel)
            EXPECT_EQ (c.segment.load(), before) << r.label << ": a connected role is left alone";
    }
}

TEST (Connections, AChannelThatCannotOpenStaysUnconnectedWithItsNumber)
{
    ScopedChannels cleanup { 1, 2, 7 };
    std::string path;
    halvo_test::shmPath (7, path);
    // A directory created at the object's path makes opening channel 7 fail. Returning 0 also
    // shows that nothing existed at that path before.
    ASSERT_EQ (::mkdir (path.c_str(), 0700), 0);

    HalvoHostProcessor p;
    Access::connect (p, sendR, 7);
    EXPECT_EQ (Access::conn (p, sendR).segment.load(), nullptr);
    EXPECT_EQ (Access::conn (p, sendR).channel.load(), 7);

    // Once the obstacle is gone the unchanged number is tried again.
    ::rmdir (path.c_str());
    // Applying the number the role already holds still retries, because the role is unmapped; this
    // is the same rule as the "unconnected same number retries" row.
    Access::apply (p, sendR, 7);
    EXPECT_NE (Access::conn (p, sendR).segment.load(), nullptr);
}
} // namespace
