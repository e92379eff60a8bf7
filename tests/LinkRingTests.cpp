// Guards the ring's contract with the companion process: all-or-nothing blocks,
// wrap-around at the plane's end and at 2^32, both planes written, plane 0 read,
// the backlog kept, and the acquire/release hand-over that makes samples visible
// before the index that covers them (checked across threads and across processes).
// Also guards against a consumer that reads stale ring memory for good once its
// index has passed the producer's (a producer's flush racing a read does that):
// such a lost stream is skipped once, and the ring then works as before.

#include "ShmTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace TrymIPC;

namespace
{
struct FreeDeleter { void operator() (void* p) const { std::free (p); } };

std::unique_ptr<StreamRing, FreeDeleter> makeRing()
{
    auto* p = static_cast<StreamRing*> (std::calloc (1, sizeof (StreamRing)));
    return std::unique_ptr<StreamRing, FreeDeleter> (p);
}

// Pushes block number `id` of `n` frames, frame i holding id * 1000 + i, so that
// a pulled block tells which one it is and whether it is whole.
void pushNumberedBlock (StreamRing& ring, int id, int n)
{
    std::vector<float> block ((size_t) n);
    for (int i = 0; i < n; ++i)
        block[(size_t) i] = (float) (id * 1000 + i);
    const float* s[1] = { block.data() };
    ringPush (ring, s, n, 0);
}

constexpr float sentinel = -7.0f;
float planeValue (uint32_t pos) { return (float) pos + 0.25f; }
float sourceValue (int i) { return 100000.0f + (float) i; }

enum class Op { push, pull, flushProducer, flushConsumer };

struct RingCase
{
    const char* label;
    Op op;
    uint32_t writeIndex, readIndex;
    int frames;
    bool moves;                 // the block goes through (push taken, pull true)
    uint32_t expectWrite, expectRead;
};

constexpr uint32_t top = 0xFFFFFFFFu;

const RingCase ringCases[] = {
    { "push exact fit fills the ring",  Op::push, 65536 - 512, 0, 512, true, 65536, 0 },
    { "push one frame short drops it",  Op::push, 65536 - 511, 0, 512, false, 65536 - 511, 0 },
    { "push wraps at the plane end",    Op::push, 65000, 65000, 1024, true, 66024, 65000 },
    { "push of zero frames",            Op::push, 5, 5, 0, true, 5, 5 },
    { "push across 2^32",               Op::push, top - 255, top - 511, 512, true, 256, top - 511 },
    { "pull of zero frames",            Op::pull, 9, 9, 0, true, 9, 9 },
    { "pull short leaves all alone",    Op::pull, 100, 0, 512, false, 100, 0 },
    { "pull wraps at the plane end",    Op::pull, 65000 + 2048, 65000, 1024, true, 65000 + 2048, 66024 },
    { "pull across 2^32",               Op::pull, 256, top - 255, 512, true, 256, 256 },
    { "producer flush gives up frames", Op::flushProducer, 700, 300, 0, true, 300, 300 },
    { "consumer flush skips frames",    Op::flushConsumer, 700, 300, 0, true, 700, 700 },

    // 65,536 frames waiting is a full ring; one more, or a read index ahead of the
    // write index, no push can make: the pull refuses and skips to writeIndex.
    { "pull from a full ring",          Op::pull, 65536 + 300, 300, 512, true, 65536 + 300, 812 },
    { "pull of a whole full ring",      Op::pull, 65536 + 300, 300, 65536, true, 65536 + 300, 65536 + 300 },
    { "pull with one frame too many",   Op::pull, 65537 + 100, 100, 512, false, 65537 + 100, 65537 + 100 },
    { "pull with reader one ahead",     Op::pull, 1000, 1001, 512, false, 1000, 1000 },
    { "pull with reader ahead by 2^31", Op::pull, 1000, 1000 + 0x80000000u, 512, false, 1000, 1000 },
    { "pull with reader ahead over 2^32", Op::pull, top - 10, 5, 256, false, top - 10, top - 10 },
    { "zero frame pull of lost stream", Op::pull, 1000, 1001, 0, false, 1000, 1000 },

    // The producer may not touch readIndex: in a lost stream its block is written
    // (masked into the planes) and left for the consumer to sort out.
    { "push with reader ahead",         Op::push, 1000, 1256, 512, true, 1512, 1256 },
    { "push with one frame too many",   Op::push, 65537 + 100, 100, 512, true, 65537 + 612, 100 },
};

void PrintTo (const RingCase& c, std::ostream* os) { *os << c.label; }

class RingTable : public ::testing::TestWithParam<RingCase> {};

// How a push reads the consumer's index: loaded each time, or through a producer
// cursor that is fresh, behind the real index (the consumer moved on since), or
// out of range (the segment was reset under it). The decision and the result
// must be the same in every form.
enum class PushForm { plain, cursorFresh, cursorBehind, cursorOutOfRange };

void runCase (const RingCase& c, PushForm form)
{
    SCOPED_TRACE (::testing::Message() << "push form " << (int) form);
    auto ring = makeRing();
    for (uint32_t i = 0; i < RING_CAPACITY; ++i)
    {
        ring->planes[0][i] = planeValue (i);
        ring->planes[1][i] = c.op == Op::push ? planeValue (i) : sentinel;
    }
    ring->writeIndex.store (c.writeIndex);
    ring->readIndex.store (c.readIndex);

    std::vector<float> source ((size_t) c.frames + 1), dest ((size_t) c.frames + 1, sentinel);
    for (int i = 0; i < c.frames; ++i)
        source[(size_t) i] = sourceValue (i);
    const float* sources[1] = { source.data() };

    PushCursor cursor;
    cursor.attach (*ring);
    if (form == PushForm::cursorBehind)
        cursor.readIndex -= 700;
    if (form == PushForm::cursorOutOfRange)
        cursor.readIndex = c.writeIndex + 1;

    switch (c.op)
    {
        case Op::push:
            if (form == PushForm::plain)
                ringPush (*ring, sources, c.frames, 0);
            else
                ringPush (*ring, cursor, source.data(), c.frames);
            break;
        case Op::pull: EXPECT_EQ (ringPull (*ring, dest.data(), c.frames), c.moves); break;
        case Op::flushProducer: ringFlushProducer (*ring); break;
        case Op::flushConsumer: ringFlushConsumer (*ring); break;
    }

    EXPECT_EQ (ring->writeIndex.load(), c.expectWrite);
    EXPECT_EQ (ring->readIndex.load(), c.expectRead);

    if (c.op == Op::push)
    {
        // Frame i of the block lands at (writeIndex + i) mod 65,536 in both planes;
        // every other position keeps what it held.
        std::vector<float> expected (RING_CAPACITY);
        for (uint32_t i = 0; i < RING_CAPACITY; ++i)
            expected[i] = planeValue (i);
        if (c.moves)
            for (int i = 0; i < c.frames; ++i)
                expected[(c.writeIndex + (uint32_t) i) & 0xFFFF] = sourceValue (i);

        for (int p = 0; p < 2; ++p)
            for (uint32_t i = 0; i < RING_CAPACITY; ++i)
                ASSERT_EQ (ring->planes[p][i], expected[i]) << "plane " << p << " position " << i;
    }

    if (c.op == Op::pull)
    {
        for (int i = 0; i < c.frames; ++i)
        {
            const float want = c.moves ? planeValue ((c.readIndex + (uint32_t) i) & 0xFFFF) : sentinel;
            ASSERT_EQ (dest[(size_t) i], want) << "frame " << i;
        }
        EXPECT_EQ (dest[(size_t) c.frames], sentinel) << "wrote past the block";
    }
}

TEST_P (RingTable, MovesWholeBlocksOrNothing)
{
    const auto& c = GetParam();
    if (c.op != Op::push)
        return runCase (c, PushForm::plain);

    for (auto form : { PushForm::plain, PushForm::cursorFresh, PushForm::cursorBehind, PushForm::cursorOutOfRange })
        runCase (c, form);
}

INSTANTIATE_TEST_SUITE_P (Cases, RingTable, ::testing::ValuesIn (ringCases),
                          [] (const auto& info)
                          {
                              std::string s = info.param.label;
                              for (auto& ch : s) if (! std::isalnum ((unsigned char) ch)) ch = '_';
                              return s;
                          });

TEST (Ring, WrapAtPlaneEndSplitsAsExpected)
{
    // 536 frames to 65,000..65,535 and 488 to 0..487.
    auto ring = makeRing();
    ring->writeIndex.store (65000);
    ring->readIndex.store (65000);
    std::vector<float> src (1024);
    for (int i = 0; i < 1024; ++i) src[(size_t) i] = (float) (i + 1);
    const float* s[1] = { src.data() };
    ringPush (*ring, s, 1024, 0);
    EXPECT_EQ (ring->planes[0][65535], 536.0f);
    EXPECT_EQ (ring->planes[1][0], 537.0f);
    EXPECT_EQ (ring->planes[0][487], 1024.0f);
    EXPECT_EQ (ring->planes[1][488], 0.0f);
}

TEST (Ring, BacklogStaysUntilConsumerFlush)
{
    auto ring = makeRing();
    constexpr int n = 256;
    std::vector<float> dest (n);

    auto pushBlock = [&] (int id) { pushNumberedBlock (*ring, id, n); };

    for (int id = 0; id < 3; ++id)
        pushBlock (id);

    for (int pulled = 0; pulled < 5; ++pulled)
    {
        pushBlock (pulled + 3);
        ASSERT_TRUE (ringPull (*ring, dest.data(), n));
        EXPECT_EQ (dest[0], (float) (pulled * 1000)) << "the pull must take the oldest block";
        EXPECT_EQ (dest[n - 1], (float) (pulled * 1000 + n - 1));
        EXPECT_EQ (ringFill (*ring), 3u * n) << "the two-block backlog plus the new one stays";
    }

    ringFlushConsumer (*ring);
    EXPECT_EQ (ringFill (*ring), 0u);
    EXPECT_FALSE (ringPull (*ring, dest.data(), 1));
}

// The flush that makes a lost stream, replayed step by step: the producer loads
// readIndex, the consumer pulls a block, the producer stores the index it loaded.
TEST (RingLostStream, FlushRacingAReadIsSkippedOnceThenTheStreamGoesOn)
{
    auto ring = makeRing();
    constexpr int n = 256;
    std::vector<float> dest (n);
    auto pushBlock = [&] (int id) { pushNumberedBlock (*ring, id, n); };

    for (int id = 0; id < 3; ++id)
        pushBlock (id);

    const uint32_t loadedByFlush = ring->readIndex.load();
    ASSERT_TRUE (ringPull (*ring, dest.data(), n));
    ring->writeIndex.store (loadedByFlush);
    ASSERT_EQ (ringFill (*ring), 0u - (uint32_t) n) << "the consumer is one block ahead of the producer";

    std::fill (dest.begin(), dest.end(), sentinel);
    EXPECT_FALSE (ringPull (*ring, dest.data(), n)) << "a lost stream must not be read";
    EXPECT_EQ (dest[0], sentinel);
    EXPECT_EQ (ring->readIndex.load(), loadedByFlush);
    EXPECT_EQ (ringFill (*ring), 0u);

    // What the producer writes from now on arrives in order, and nothing else.
    for (int id = 10; id < 14; ++id)
    {
        pushBlock (id);
        ASSERT_TRUE (ringPull (*ring, dest.data(), n)) << "block " << id;
        EXPECT_EQ (dest[0], (float) (id * 1000));
        EXPECT_EQ (dest[n - 1], (float) (id * 1000 + n - 1));
    }
    EXPECT_FALSE (ringPull (*ring, dest.data(), 1));
}

TEST (RingLostStream, RingWorksNormallyAfterTheSkip)
{
    const struct { const char* label; uint32_t writeIndex, readIndex; } states[] = {
        { "one frame too many", 65537 + 100, 100 },
        { "reader one ahead", 1000, 1001 },
        { "reader ahead over 2^32", top - 10, 5 },
        { "writer a ring ahead over 2^32", 70000, top - 1000 },
    };
    for (const auto& st : states)
    {
        SCOPED_TRACE (st.label);
        auto ring = makeRing();
        ring->writeIndex.store (st.writeIndex);
        ring->readIndex.store (st.readIndex);

        constexpr int n = 300;
        std::vector<float> block (n), dest (n, sentinel);
        for (int i = 0; i < n; ++i) block[(size_t) i] = sourceValue (i);
        const float* s[1] = { block.data() };

        EXPECT_FALSE (ringPull (*ring, dest.data(), n));
        EXPECT_EQ (ring->readIndex.load(), st.writeIndex);
        EXPECT_EQ (dest[0], sentinel);

        ringPush (*ring, s, n, 0);
        EXPECT_EQ (ringFill (*ring), (uint32_t) n);
        ASSERT_TRUE (ringPull (*ring, dest.data(), n));
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (dest[(size_t) i], sourceValue (i)) << "frame " << i;
        EXPECT_EQ (ringFill (*ring), 0u);
        EXPECT_EQ (ring->readIndex.load(), st.writeIndex + (uint32_t) n);
    }
}

//==============================================================================
// Sequence-numbered samples through one ring, random block sizes on both sides.
// A sample seen before the index that covers it, or a lost or repeated block,
// breaks the sequence. Values stay below 2^24 so they are exact in a float.
void streamAndCheck (StreamRing& producerView, StreamRing& consumerView, uint32_t totalFrames, unsigned seed, bool withCursor)
{
    std::thread producer ([&]
    {
        std::mt19937 rng (seed);
        std::vector<float> block (4096);
        const float* s[1] = { block.data() };
        PushCursor cursor;
        cursor.attach (producerView);
        uint32_t next = 0;
        while (next < totalFrames)
        {
            const int n = (int) std::min<uint32_t> (1 + rng() % 4096, totalFrames - next);
            for (int i = 0; i < n; ++i)
                block[(size_t) i] = (float) ((next + (uint32_t) i) & 0xFFFFFF);
            const uint32_t before = producerView.writeIndex.load (std::memory_order_relaxed);
            if (withCursor)
                ringPush (producerView, cursor, block.data(), n);
            else
                ringPush (producerView, s, n, 0);
            if (producerView.writeIndex.load (std::memory_order_relaxed) != before)
                next += (uint32_t) n;
            else
                std::this_thread::yield();
        }
    });

    std::mt19937 rng (seed + 1);
    std::vector<float> dest (4096);
    uint32_t expected = 0;
    bool ok = true;
    while (expected < totalFrames && ok)
    {
        const int n = (int) std::min<uint32_t> (1 + rng() % 4096, totalFrames - expected);
        if (! ringPull (consumerView, dest.data(), n))
        {
            std::this_thread::yield();
            continue;
        }
        for (int i = 0; i < n && ok; ++i)
        {
            ok = dest[(size_t) i] == (float) ((expected + (uint32_t) i) & 0xFFFFFF);
            EXPECT_TRUE (ok) << "frame " << expected + (uint32_t) i << " read " << dest[(size_t) i];
        }
        expected += (uint32_t) n;
    }
    producer.join();
    EXPECT_EQ (expected, totalFrames);
}

TEST (RingStream, TwoThreadsKeepTheSequence)
{
    auto ring = makeRing();
    // Start close to 2^32 so the stream also crosses the index wrap.
    for (bool withCursor : { false, true })
    {
        SCOPED_TRACE (withCursor ? "producer cursor" : "plain push");
        ring->writeIndex.store (top - 100000);
        ring->readIndex.store (top - 100000);
        streamAndCheck (*ring, *ring, 3'000'000, 7, withCursor);
    }
}

TEST (RingStream, TwoProcessesExchangeAudioThroughARealChannel)
{
    constexpr int channel = 41;
    halvo_test::ScopedChannels cleanup { channel };

    auto* parentView = openChannelForPlugin (channel);
    ASSERT_NE (parentView, nullptr);

    // The child is the companion: it echoes each send block, negated, into the
    // return ring through its own mapping of the same object.
    constexpr uint32_t total = 1'000'000;
    const pid_t pid = ::fork();
    ASSERT_GE (pid, 0);
    if (pid == 0)
    {
        auto* child = openExistingChannel (channel, true);
        if (child == nullptr)
            ::_exit (2);
        std::vector<float> buf (256);
        const float* s[1] = { buf.data() };
        uint32_t moved = 0;
        while (moved < total)
        {
            const int n = (int) std::min<uint32_t> (256, total - moved);
            if (! ringPull (child->sendRing, buf.data(), n)) { std::this_thread::yield(); continue; }
            for (int i = 0; i < n; ++i) buf[(size_t) i] = -buf[(size_t) i];
            const uint32_t before = child->returnRing.writeIndex.load();
            while (child->returnRing.writeIndex.load() == before)
            {
                ringPush (child->returnRing, s, n, 0);
                if (child->returnRing.writeIndex.load() == before) std::this_thread::yield();
            }
            moved += (uint32_t) n;
        }
        ::_exit (0);
    }

    // The parent pushes as the plug-in does, through a producer cursor.
    std::mt19937 rng (11);
    std::vector<float> block (1024), back (1024);
    PushCursor cursor;
    cursor.attach (parentView->sendRing);
    uint32_t sent = 0, received = 0;
    bool ok = true, childGone = false;
    int status = 0;
    while (received < total && ok)
    {
        if (sent < total)
        {
            const int n = (int) std::min<uint32_t> (1 + rng() % 1024, total - sent);
            for (int i = 0; i < n; ++i) block[(size_t) i] = (float) (sent + (uint32_t) i + 1);
            const uint32_t before = parentView->sendRing.writeIndex.load();
            ringPush (parentView->sendRing, cursor, block.data(), n);
            if (parentView->sendRing.writeIndex.load() != before)
                sent += (uint32_t) n;
        }
        const uint32_t waiting = ringFill (parentView->returnRing);
        const int n = (int) std::min<uint32_t> (waiting, 1024);
        if (n > 0 && ringPull (parentView->returnRing, back.data(), n))
        {
            for (int i = 0; i < n && ok; ++i)
            {
                ok = back[(size_t) i] == -(float) (received + (uint32_t) i + 1);
                EXPECT_TRUE (ok) << "frame " << received + (uint32_t) i;
            }
            received += (uint32_t) n;
        }
        else if (::waitpid (pid, &status, WNOHANG) == pid)
        {
            // A companion that could not start, or died, never answers again.
            childGone = true;
            ADD_FAILURE() << "the companion process ended after " << received << " frames";
            break;
        }
        else
        {
            std::this_thread::yield();
        }
    }

    if (! ok) ::kill (pid, SIGKILL);
    if (! childGone)
        ASSERT_EQ (::waitpid (pid, &status, 0), pid);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "child status " << status;
    EXPECT_EQ (received, total);
    unmapChannel (parentView);
}
} // namespace
