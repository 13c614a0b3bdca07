/*
 * Tests the logging facade through a capturing subscriber. An event reaches the subscriber only
 * while it is installed and only up to its level. Its fields keep their order and render as text.
 * Installing does not replace a subscriber already in place.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/log_capture.h"

namespace support {
namespace {

TEST(LogFacade, DeliversEnabledEventsWithFieldsAndDropsTheRest) {
  auto capture = std::make_shared<LogCapture>(LogCapture::up_to(Level::Info));
  auto previous = set_log_subscriber(capture);
  log_event(Level::Info, "tolvar_recorder::controller", "started",
            {{"pid", 42}, {"elevated", false}});
  log_event(Level::Debug, "tolvar_recorder::controller", "hidden");
  // Restoring the previous subscriber before asserting leaves other tests' logging as it was; the
  // Error event after it must not reach the capture.
  set_log_subscriber(previous);
  log_event(Level::Error, "x", "after removal");

  ASSERT_EQ(capture->events().size(), 1u);
  const auto e = capture->events()[0];
  EXPECT_EQ(e.target, "tolvar_recorder::controller");
  EXPECT_EQ(e.message, "started");
  ASSERT_EQ(e.fields.size(), 2u);
  EXPECT_EQ(field_text(e.fields[0].value), "42");
  EXPECT_EQ(field_text(e.fields[1].value), "false");
}

TEST(LogFacade, InstallLeavesAnInstalledSubscriberInCharge) {
  // Clearing first means the first install meets no subscriber and succeeds, whatever an earlier
  // test left installed.
  auto previous = set_log_subscriber(nullptr);
  auto first = std::make_shared<LogCapture>(LogCapture::up_to(Level::Info));
  auto second = std::make_shared<LogCapture>(LogCapture::up_to(Level::Info));
  EXPECT_TRUE(install_log_subscriber(first));
  EXPECT_FALSE(install_log_subscriber(second));
  log_event(Level::Info, "x", "to the first");
  set_log_subscriber(previous);

  EXPECT_EQ(first->events().size(), 1u);
  EXPECT_TRUE(second->events().empty());
}

}  // namespace
}  // namespace support
