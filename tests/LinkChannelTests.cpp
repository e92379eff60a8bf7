// Guards how a channel object is found, created and trusted: the name, a fresh
// object zeroed and stamped, a valid one kept with its indexes, a wrong version
// reset completely, owner-only access whatever the umask, and refusal of objects
// that another user owns or that cannot be opened.

#include "ShmTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TrymIPC;
using halvo_test::ScopedChannels;

namespace
{
TEST (ChannelName, FormatsTwoDigitsAndRefusesOutOfRange)
{
    const struct { int channel; const char* name; } cases[] = {
        { 1, "/TrymLive_Ch01" }, { 7, "/TrymLive_Ch07" }, { 64, "/TrymLive_Ch64" },
        { 0, "" }, { 65, "" }, { -3, "" },
    };
    for (const auto& c : cases)
    {
        char name[CHANNEL_NAME_CAPACITY] = "junk";
        EXPECT_EQ (channelObjectName (c.channel, name), c.name[0] != '\0') << c.channel;
        EXPECT_STREQ (name, c.name) << c.channel;
    }
}

TEST (ChannelOpen, AbsentObjectIsCreatedOwnerOnlyZeroedAndStamped)
{
    constexpr int channel = 42;
    ScopedChannels cleanup { channel };

    // A permissive umask must not widen the object's mode.
    const mode_t oldMask = ::umask (0);
    auto* seg = openChannelForPlugin (channel);
    ::umask (oldMask);
    ASSERT_NE (seg, nullptr);

    std::string path;
    struct stat st {};
    ASSERT_EQ (::stat (halvo_test::shmPath (channel, path), &st), 0);
    EXPECT_EQ (st.st_size, (off_t) 1048960);
    EXPECT_EQ (st.st_mode & 0777, 0600u);

    const auto* bytes = reinterpret_cast<const unsigned char*> (seg);
    const unsigned char header[] = { 0x4D, 0x59, 0x52, 0x54, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0 };
    EXPECT_EQ (std::memcmp (bytes, header, sizeof (header)), 0);
    size_t nonZero = 0;
    for (size_t i = sizeof (header); i < SEGMENT_SIZE; ++i)
        nonZero += bytes[i] != 0;
    EXPECT_EQ (nonZero, 0u);
    unmapChannel (seg);
}

TEST (ChannelOpen, ValidObjectKeepsItsIndexesAndHeader)
{
    constexpr int channel = 43;
    ScopedChannels cleanup { channel };
    auto* first = openChannelForPlugin (channel);
    ASSERT_NE (first, nullptr);
    first->sampleRate.store (48000);
    first->sendRing.writeIndex.store (1234);
    first->returnRing.readIndex.store (99);
    first->returnRing.planes[0][5] = 0.5f;
    unmapChannel (first);

    auto* again = openChannelForPlugin (channel);
    ASSERT_NE (again, nullptr);
    EXPECT_EQ (again->sampleRate.load(), 48000u);
    EXPECT_EQ (again->sendRing.writeIndex.load(), 1234u);
    EXPECT_EQ (again->returnRing.readIndex.load(), 99u);
    EXPECT_EQ (again->returnRing.planes[0][5], 0.5f);
    unmapChannel (again);
}

TEST (ChannelOpen, WrongMagicOrVersionResetsEverything)
{
    const struct { const char* label; uint32_t magic, version; } cases[] = {
        { "version 1", SEGMENT_MAGIC, 1 },
        { "version 3", SEGMENT_MAGIC, 3 },
        { "wrong magic", 0x4D595254, 2 },
    };
    constexpr int channel = 44;
    for (const auto& c : cases)
    {
        ScopedChannels cleanup { channel };
        auto* seg = openChannelForPlugin (channel);
        ASSERT_NE (seg, nullptr);
        seg->magic.store (c.magic);
        seg->version.store (c.version);
        seg->channel.store (9);
        seg->sendRing.writeIndex.store (777);
        seg->returnRing.planes[1][65535] = 3.0f;
        unmapChannel (seg);

        seg = openChannelForPlugin (channel);
        ASSERT_NE (seg, nullptr) << c.label;
        EXPECT_EQ (seg->magic.load(), SEGMENT_MAGIC) << c.label;
        EXPECT_EQ (seg->version.load(), 2u) << c.label;
        EXPECT_EQ (seg->channel.load(), channel) << c.label;
        EXPECT_EQ (seg->sendRing.writeIndex.load(), 0u) << c.label;
        EXPECT_EQ (seg->returnRing.planes[1][65535], 0.0f) << c.label;
        unmapChannel (seg);
    }
}

TEST (ChannelOpen, RefusesWhatCannotBeTrusted)
{
    constexpr int channel = 45;
    std::string path;
    halvo_test::shmPath (channel, path);

    {
        // A directory in the object's place cannot be opened as shared memory.
        ScopedChannels cleanup { channel };
        ASSERT_EQ (::mkdir (path.c_str(), 0700), 0);
        MapResult why {};
        EXPECT_EQ (openChannelForPlugin (channel, &why), nullptr);
        EXPECT_EQ (why, MapResult::cannotOpen);
        ::rmdir (path.c_str());
    }

    if (::geteuid() == 0)
    {
        // Another user's object: refused even though root could open it.
        ScopedChannels cleanup { channel };
        auto* seg = openChannelForPlugin (channel);
        ASSERT_NE (seg, nullptr);
        unmapChannel (seg);
        ASSERT_EQ (::chown (path.c_str(), 4242, 4242), 0);
        MapResult why {};
        EXPECT_EQ (openChannelForPlugin (channel, &why), nullptr);
        EXPECT_EQ (why, MapResult::foreignOwner);
    }

    MapResult why {};
    EXPECT_EQ (openChannelForPlugin (0, &why), nullptr);
    EXPECT_EQ (why, MapResult::badChannel);
    EXPECT_EQ (openChannelForPlugin (65, &why), nullptr);
}

TEST (ChannelOpen, CompanionSideNeitherCreatesNorAcceptsWrongSizes)
{
    constexpr int channel = 46;
    ScopedChannels cleanup { channel };
    MapResult why {};
    EXPECT_EQ (openExistingChannel (channel, false, &why), nullptr);
    EXPECT_EQ (why, MapResult::missing);

    char name[CHANNEL_NAME_CAPACITY];
    channelObjectName (channel, name);
    const int fd = ::shm_open (name, O_RDWR | O_CREAT, 0600);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, 4096), 0);
    ::close (fd);
    EXPECT_EQ (openExistingChannel (channel, false, &why), nullptr);
    EXPECT_EQ (why, MapResult::wrongSize);
}
} // namespace
