// Debug builds abort loudly when libpulse would be called without the loop lock, off the loop thread.
#include "AudioTesting.h"
#include "PulseConnection.h"

namespace pelvaro::test {
namespace {

// Only the private server, not the library: the death test forks, and a child that inherits
// libpulse's loop threads half-way through holding a lock of theirs could hang instead of dying.
// The connection the child calls on is made inside the death statement, in the child.
class LoopLock : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        PELVARO_NEED_SERVER(GetParam());
        ASSERT_TRUE(server_.Start()) << server_.Logs();
    }
    PulseServer server_{GetParam()};
};

#ifndef NDEBUG
TEST_P(LoopLock, ACallOnTheContextWithoutTheLockAborts) {
    EXPECT_DEATH(
        {
            auto connection = audio::PulseConnection::Connect(audio::DeadlineIn());
            if (!connection) std::_Exit(3);  // no connection: the child ends without the message
            connection->Settle(audio::DeadlineIn());
        },
        "without the loop lock");
    auto connection = audio::PulseConnection::Connect(audio::DeadlineIn());
    ASSERT_TRUE(connection) << server_.Logs();
    audio::PulseConnection::Lock lock(*connection);
    EXPECT_TRUE(connection->Settle(audio::DeadlineIn())) << "with the lock it runs";
}

INSTANTIATE_TEST_SUITE_P(Servers, LoopLock, ServerKinds(), ServerKindName);
#endif

}  // namespace
}  // namespace pelvaro::test
