/*
 * Checks how cancel scopes claim the process's signal handlers, set their events and let go again.
 * The signals are really raised, and their default action would end the test run, so a scope must
 * hold the handlers at each raise.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <stop_token>

#include "platform/process.h"

namespace tamrel::platform {
namespace {

TEST(ConsoleCancelScope, OneScopeHoldsTheSignalsAndGivesThemBack) {
  std::stop_source stop;
  auto first = create_console_cancel_scope(stop.get_token(), true);
  ASSERT_TRUE(first->cancel_event);
  EXPECT_TRUE(first->callback_registered);
  EXPECT_TRUE(first->handler_installed);

  auto second = create_console_cancel_scope({}, true);
  ASSERT_TRUE(second->cancel_event);
  EXPECT_FALSE(second->handler_installed) << "the slot is taken";
  auto quiet = create_console_cancel_scope({}, false);
  EXPECT_FALSE(quiet->handler_installed);

  // std::raise returns after the handler has run, so the events can be checked without waiting.
  std::raise(SIGTERM);
  EXPECT_TRUE(first->cancel_event->is_set());
  EXPECT_FALSE(second->cancel_event->is_set());

  release_console_cancel_scope(*first);
  EXPECT_FALSE(first->cancel_event);
  EXPECT_FALSE(first->handler_installed);
  // The stop source outlives the released event; a callback left behind would reach for it here.
  stop.request_stop();  // the callback is gone with the event

  auto third = create_console_cancel_scope({}, true);
  EXPECT_TRUE(third->handler_installed) << "released slots can be claimed again";
  std::raise(SIGHUP);
  EXPECT_TRUE(third->cancel_event->is_set());
}

TEST(ConsoleCancelScope, AnInstallWhoseHandlersWerePutBackLeavesTheSlotFree) {
  const int signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  struct sigaction before[4];
  // A null new action only reads the current one.
  for (int i = 0; i < 4; ++i) sigaction(signals[i], nullptr, &before[i]);
  CancelEvent installed;
  install_console_cancel(installed);
  EXPECT_FALSE(create_console_cancel_scope({}, true)->handler_installed)
      << "held while its handler is in place";
  // Restores the handlers without any release call, so the next scope has to notice by itself that
  // the slot is free.
  for (int i = 0; i < 4; ++i) sigaction(signals[i], &before[i], nullptr);
  auto scope = create_console_cancel_scope({}, true);
  EXPECT_TRUE(scope->handler_installed);
  std::raise(SIGQUIT);
  EXPECT_TRUE(scope->cancel_event->is_set());
  EXPECT_FALSE(installed.is_set());
}

TEST(ConsoleCancelScope, TheStopTokenSetsTheEvent) {
  std::stop_source stop;
  auto scope = create_console_cancel_scope(stop.get_token(), false);
  EXPECT_FALSE(scope->cancel_event->is_set());
  stop.request_stop();
  EXPECT_TRUE(scope->cancel_event->is_set());

  std::stop_source already;
  // With the stop already requested, the event must be set by the time the scope is returned.
  already.request_stop();
  EXPECT_TRUE(create_console_cancel_scope(already.get_token(), false)->cancel_event->is_set());
}

}  // namespace
}  // namespace tamrel::platform
