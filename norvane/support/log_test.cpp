/*
 * Checks that the default sink prints only warnings and above as bare lines, and that a LogCapture
 * sees every level, hides stderr and restores the default sink when it is destroyed.
 */
#include "norvane/support/log.hpp"

#include <gtest/gtest.h>

namespace norvane::support {
namespace {

TEST(Log, DefaultSinkWritesWarningsAsBareMessages) {
    auto& log = logger("norvane.test.default");
    // A second lookup by the same name must return the same object.
    EXPECT_EQ(&log, &logger("norvane.test.default"));
    ::testing::internal::CaptureStderr();
    log.debug("hidden {}", 1);
    log.info("hidden too");
    log.warn("shown {}", 2);
    log.error("also shown");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "shown 2\nalso shown\n");
}

TEST(Log, CaptureSeesEveryLevelAndRestoresTheSink) {
    {
        LogCapture capture("norvane.test.capture");
        ::testing::internal::CaptureStderr();
        logger("norvane.test.capture").debug("page {}", 3);
        logger("norvane.test.capture").warn("careful");
        // Even the warning is absent from stderr, since the capture replaced the default sink.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(capture.messages(), (std::vector<std::string>{"page 3", "careful"}));
        EXPECT_EQ(capture.messages(spdlog::level::warn), std::vector<std::string>{"careful"});
    }
    ::testing::internal::CaptureStderr();
    logger("norvane.test.capture").warn("back");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "back\n");
}

}  // namespace
}  // namespace norvane::support
