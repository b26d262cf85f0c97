// The handle table, without a server.
#include "HandleTable.h"

#include <gtest/gtest.h>

#include <limits>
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

std::shared_ptr<Channel> Make(ChannelKind kind) { return std::make_shared<FakeChannel>(kind); }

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
    EXPECT_EQ(table.TakeAll(ChannelKind::Capture).size(), 2u);
    EXPECT_FALSE(table.Find(a));
    EXPECT_FALSE(table.Find(c));
    EXPECT_TRUE(table.Find(b));
}

TEST(HandleTable, GivesNoHandleOnceTheCounterIsSpent) {
    HandleTable table(std::numeric_limits<BassHandle>::max() - 1);
    EXPECT_EQ(table.Add(Make(ChannelKind::Capture)), std::numeric_limits<BassHandle>::max());
    EXPECT_EQ(table.Add(Make(ChannelKind::Capture)), 0u) << "the counter must not wrap to 0 or 1";
}

}  // namespace
}  // namespace pelvaro::audio
