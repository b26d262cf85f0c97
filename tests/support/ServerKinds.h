// Running a test suite once on each kind of private sound server:
//
//   class CaptureTest : public pelvaro::test::ServerTest {};   // ServerTest takes a ServerKind
//   TEST_P(CaptureTest, DeliversSteadyBlocks) { ... }
//   INSTANTIATE_TEST_SUITE_P(Servers, CaptureTest, pelvaro::test::ServerKinds(),
//                            pelvaro::test::ServerKindName);
//
// A kind that is not installed skips its tests with the reason, except under CI, where every kind
// must run: there the test fails.
#pragma once

#include "PulseServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>

namespace pelvaro::test {

inline auto ServerKinds() { return ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire); }

// Shows a parameter as its kind's name in test output.
inline void PrintTo(ServerKind kind, std::ostream* out) { *out << KindName(kind); }

// Names the instances "PulseAudio" and "PipeWire".
inline constexpr struct {
    std::string operator()(const ::testing::TestParamInfo<ServerKind>& info) const {
        return KindName(info.param);
    }
} ServerKindName{};

// The server kind of a test parameter: the kind itself, or a tuple that begins with it.
inline ServerKind KindOf(ServerKind kind) { return kind; }
template <typename... Rest>
ServerKind KindOf(const std::tuple<ServerKind, Rest...>& param) {
    return std::get<0>(param);
}

inline bool UnderCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

}  // namespace pelvaro::test

// Skips the test (fails it under CI) when the programs of server kind `kind` are not installed.
// Use it in SetUp or at the top of a test.
#define PELVARO_NEED_SERVER(kind)                                                 \
    do {                                                                          \
        if (const auto missing = ::pelvaro::test::PulseServer::Missing(kind)) {   \
            if (::pelvaro::test::UnderCi()) FAIL() << *missing;                   \
            GTEST_SKIP() << *missing;                                             \
        }                                                                         \
    } while (false)
