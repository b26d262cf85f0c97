// The handle table and the capture ring, without a server.
#include "ByteRing.h"
#include "HandleTable.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <vector>

namespace pelvaro::audio {
namespace {

class FakeChannel final : public Channel {
public:
    explicit FakeChannel(ChannelKind kind) : kind_(kind) {}
    ChannelKind Kind() const override { return kind_; }
    bool IsActive() override { return true; }

private:
    ChannelKind kind_;
};

// Wraps a FakeChannel in the shared_ptr form that HandleTable::Add takes.
std::shared_ptr<Channel> Make(ChannelKind kind) { return std::make_shared<FakeChannel>(kind); }

// A handle released by Take is not handed out again, even though the table holds nothing else at
// that point.
TEST(HandleTable, HandsOutNonzeroHandlesThatAreNeverReused) {
    HandleTable table;
    const BassHandle first = table.Add(Make(ChannelKind::Capture));
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(table.Take(first, ChannelKind::Capture));
    const BassHandle second = table.Add(Make(ChannelKind::Capture));
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_FALSE(table.Find(first)) << "a released handle must stay refused";
    EXPECT_TRUE(table.Find(second));
}

// Find and Take with a kind check it against the filed channel's kind; a mismatch is refused like
// an unknown handle.
TEST(HandleTable, RefusesZeroUnknownAndTheWrongKind) {
    HandleTable table;
    const BassHandle capture = table.Add(Make(ChannelKind::Capture));
    EXPECT_FALSE(table.Find(0));
    EXPECT_FALSE(table.Find(capture + 1));
    EXPECT_FALSE(table.Find(capture, ChannelKind::Playback));
    EXPECT_FALSE(table.Take(capture, ChannelKind::Playback));
    EXPECT_TRUE(table.Find(capture, ChannelKind::Capture)) << "a refused Take must leave it filed";
}

TEST(HandleTable, TakeAllRemovesOnlyOneKind) {
    HandleTable table;
    const BassHandle a = table.Add(Make(ChannelKind::Capture));
    const BassHandle b = table.Add(Make(ChannelKind::Playback));
    const BassHandle c = table.Add(Make(ChannelKind::Capture));
    // TakeAll hands back the removed channels, two here, and leaves the playback channel b in
    // place.
    EXPECT_EQ(table.TakeAll(ChannelKind::Capture).size(), 2u);
    EXPECT_FALSE(table.Find(a));
    EXPECT_FALSE(table.Find(c));
    EXPECT_TRUE(table.Find(b));
}

TEST(HandleTable, GivesNoHandleOnceTheCounterIsSpent) {
    // The counter starts one short of the largest value, so the first Add gets the largest handle
    // and the second has nothing left to hand out.
    HandleTable table(std::numeric_limits<BassHandle>::max() - 1);
    EXPECT_EQ(table.Add(Make(ChannelKind::Capture)), std::numeric_limits<BassHandle>::max());
    // 0 is the refusal value, which is why it can never be handed out as a handle.
    EXPECT_EQ(table.Add(Make(ChannelKind::Capture)), 0u) << "the counter must not wrap to 0 or 1";
}

TEST(ByteRing, KeepsOrderAcrossTheWrapAndStoresHolesAsZeros) {
    // A ring of 10 bytes, so a push of more than the free space is cut short.
    ByteRing ring(10);
    std::vector<std::uint8_t> in(7);
    std::iota(in.begin(), in.end(), 1);
    std::vector<std::uint8_t> out(10);
    EXPECT_EQ(ring.Push(in.data(), 7), 7u);
    ring.Pop(out.data(), 5);  // head moves to 5; the next pushes wrap
    // A null source pushes zeros: the ring now holds 6, 7 at positions 5 and 6 and three zeros at
    // 7 to 9, 5 bytes in all.
    EXPECT_EQ(ring.Push(nullptr, 3), 3u);
    // Only 10 - 5 = 5 bytes are free, so 1 to 5 are stored, wrapping to positions 0 to 4, and 6
    // and 7 are dropped.
    EXPECT_EQ(ring.Push(in.data(), 7), 5u) << "only what fits is stored";
    EXPECT_EQ(ring.Size(), 10u);
    ring.Pop(out.data(), 10);
    // Read from the head at 5: the 6 and 7 left from the first push, the three zeros, then 1 to 5
    // from the wrapped front.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{6, 7, 0, 0, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(ring.Size(), 0u);
}

TEST(ByteRing, KeepsOrderWhileDrainedBlockByBlock) {
    // A ring drained block by block, leaving a remainder each time, holds its bytes in order while it
    // keeps to the front of its memory.
    ByteRing ring(1 << 20);
    // Blocks of 5000 in and 4096 out leave a different remainder each round; the byte counter
    // wraps at 256, so each round's bytes begin at another value.
    std::vector<std::uint8_t> in(5000), out(4096), expected, got;
    std::uint8_t next = 0;
    // 400 rounds pass 2,000,000 bytes through a ring of 1,048,576, while it never holds more than
    // 4095 + 5000 bytes at once.
    for (int round = 0; round < 400; ++round) {
        for (auto& b : in) b = next++;
        expected.insert(expected.end(), in.begin(), in.end());
        ASSERT_EQ(ring.Push(in.data(), in.size()), in.size()) << "round " << round;
        while (ring.Size() >= out.size()) {
            ring.Pop(out.data(), out.size());
            got.insert(got.end(), out.begin(), out.end());
        }
    }
    // Whatever is left, less than one 4096-byte block, is drained last, so got must match expected
    // byte for byte.
    const std::size_t rest = ring.Size();
    std::vector<std::uint8_t> tail(rest);
    ring.Pop(tail.data(), rest);
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace pelvaro::audio
