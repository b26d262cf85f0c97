// Debug builds abort loudly when libpulse would be called without the loop lock, off the loop thread.
#include "AudioTesting.h"
#include "PulseConnection.h"

namespace pelvaro::test {
namespace {

class LoopLock : public ServerTest {};

#ifndef NDEBUG
TEST_P(LoopLock, ACallOnTheContextWithoutTheLockAborts) {
    auto connection = audio::PulseConnection::Connect(audio::DeadlineIn());
    ASSERT_TRUE(connection);
    EXPECT_DEATH(connection->Settle(audio::DeadlineIn()), "without the loop lock");
    audio::PulseConnection::Lock lock(*connection);
    EXPECT_TRUE(connection->Settle(audio::DeadlineIn())) << "with the lock it runs";
}

INSTANTIATE_TEST_SUITE_P(Servers, LoopLock, ServerKinds(), ServerKindName);
#endif

}  // namespace
}  // namespace pelvaro::test
