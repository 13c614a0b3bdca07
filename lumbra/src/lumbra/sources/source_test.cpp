// Sources, their signals and filters with libobs started for real (display harness).
#include "lumbra/sources/source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "lumbra/obs_test_support.h"

namespace lumbra {
namespace {

// Each source it makes captures screen 0 without the cursor through `xshm_input`.
class SourceTest : public testing::LibobsTest {
 protected:
  ObsSourceRef monitor_capture(std::string_view name) {
    ObsData settings = data();
    EXPECT_TRUE(settings.set_int("screen", 0).has_value());
    EXPECT_TRUE(settings.set_bool("show_cursor", false).has_value());
    auto source =
        ObsSourceRef::create(ObsObjectInfo("xshm_input", name, std::move(settings)), runtime());
    EXPECT_TRUE(source.has_value()) << source.error().display();
    return std::move(*source);
  }
};

// A log line that mentions signal_handler_connect counts as a failed connection, so once all rows
// are connected, no such line may appear.
TEST_F(SourceTest, EverySourceSignalIsOneLibobsKnowsSoAllThirtySevenAreConnected) {
  auto source = monitor_capture("monitor");
  for (const auto& [level, line] : lines_->snapshot()) {
    EXPECT_EQ(line.find("signal_handler_connect"), std::string::npos) << line;
  }
}

// Both signals come from one OBS-thread closure, and each arrives on its own channel.
TEST_F(SourceTest, RenameAndRemoveArriveOnTheirChannels) {
  auto source = monitor_capture("before");
  auto renames = source.signal_manager()->receiver<SourceRenameSignal>();
  auto removes = source.signal_manager()->receiver<EmptySignal<"remove">>();
  ASSERT_TRUE(renames.has_value() && removes.has_value());
  run_on_obs_thread(runtime(), [ptr = source.as_ptr()] {
    obs_source_set_name(ptr.get(), "after");
    obs_source_remove(ptr.get());
  });
  // The rename item is (new name, previous name).
  EXPECT_EQ(renames->recv(), std::make_pair(std::string("after"), std::string("before")));
  EXPECT_EQ(removes->recv(), SignalEmpty{});
}

// 20 renames are sent to a receiver that reads none of them. It is told that 4 were missed, and
// the next item is "name-5", so the 16 renames from name-5 to name-20 were kept.
TEST_F(SourceTest, AReceiverThatLagsIsToldHowManyRenamesItMissed) {
  auto source = monitor_capture("name-0");
  auto renames = *source.signal_manager()->receiver<SourceRenameSignal>();
  run_on_obs_thread(runtime(), [ptr = source.as_ptr()] {
    for (int i = 1; i <= 20; ++i)
      obs_source_set_name(ptr.get(), ("name-" + std::to_string(i)).c_str());
  });
  auto lag = renames.recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().status, support::BroadcastStatus::Lagged);
  EXPECT_EQ(lag.error().missed, 4u);
  EXPECT_EQ(renames.recv()->first, "name-5");
}

// With the only handle gone the channels close, and the source is released, so no source named
// "monitor" is left.
TEST_F(SourceTest, DroppingTheLastHandleEndsTheChannelsAndReleasesTheSource) {
  std::optional<ObsSourceRef> source = monitor_capture("monitor");
  auto renames = *source->signal_manager()->receiver<SourceRenameSignal>();
  source.reset();
  EXPECT_EQ(renames.recv().error().status, support::BroadcastStatus::Closed);
  EXPECT_EQ(source_named("monitor"), nullptr);
}

// A copy of a filter is the same libobs filter and is refused. Because the guard is shared, a copy
// of the source going away does not detach the filter.
TEST_F(SourceTest, AFilterIsAttachedOnceAndDetachedWithTheLastHolder) {
  auto source = monitor_capture("monitor");
  auto filter = ObsFilterRef::create(ObsObjectInfo("crop_filter", "crop"), runtime());
  ASSERT_TRUE(filter.has_value()) << filter.error().display();
  ASSERT_TRUE(source.apply_filter(*filter).has_value());
  ObsFilterRef copy = *filter;
  EXPECT_EQ(source.apply_filter(copy).error(), ObsWrapperError::FilterAlreadyApplied());
  ASSERT_EQ(source.filters().size(), 1u);

  auto filter_count = [&] {
    return *run_on_obs_thread(
        runtime(), [ptr = source.as_ptr()] { return obs_source_filter_count(ptr.get()); });
  };
  EXPECT_EQ(filter_count(), 1u);
  {
    ObsSourceRef other_copy = source;  // a copy going does not detach
  }
  EXPECT_EQ(filter_count(), 1u);
}

// Dropping the last handle drops the filter guard once. The source guard still has a holder in
// `still_held`, so that guard is not dropped, yet libobs already counts no filters.
TEST_F(SourceTest, TheLastHandleGoingDetachesItsFiltersBeforeTheSourceIsReleased) {
  std::optional<ObsSourceRef> source = monitor_capture("monitor");
  auto filter = ObsFilterRef::create(ObsObjectInfo("crop_filter", "crop"), runtime());
  ASSERT_TRUE(filter.has_value());
  ASSERT_TRUE(source->apply_filter(*filter).has_value());
  ObsSourcePtr still_held = source->as_ptr();  // keeps the libobs source to look at
  // Captures log lines so the guard drop messages can be counted.
  testing::ScopedSubscriber subscriber;
  source.reset();
  EXPECT_EQ(subscriber->count("Dropping _ObsRemoveFilterOnDrop..."), 1u);
  EXPECT_EQ(subscriber->count("Dropping _ObsSourceGuard..."), 0u);
  auto count = run_on_obs_thread(
      runtime(), [still_held] { return obs_source_filter_count(still_held.get()); });
  EXPECT_EQ(count, 0u);
}

// Right after creation, the stored settings are libobs's own object. After an update, every copy
// reports the object that was passed in.
TEST_F(SourceTest, SettingsAreWhatLibobsReportsAfterCreationThenWhatWasLastUpdated) {
  ObsData given = data();
  ASSERT_TRUE(given.set_int("screen", 0).has_value());
  auto info = ObsObjectInfo("xshm_input", "monitor", std::move(given));
  auto source = ObsSourceRef::create(std::move(info), runtime());
  ASSERT_TRUE(source.has_value());
  auto reported = run_on_obs_thread(runtime(), [ptr = source->as_ptr()] {
    obs_data_t* settings = obs_source_get_settings(ptr.get());
    // Released at once because only the pointer is compared; the source keeps its own reference.
    obs_data_release(settings);
    return settings;
  });
  EXPECT_EQ(source->settings().get(), *reported);

  ObsData update = data();
  ASSERT_TRUE(update.set_bool("show_cursor", true).has_value());
  obs_data_t* update_ptr = update.as_ptr().get();
  // Made before the update, so it shows that the new settings reach copies through the shared
  // block.
  ObsSourceRef copy = *source;
  ASSERT_TRUE(source->update_settings(std::move(update)).has_value());
  EXPECT_EQ(copy.settings().get(), update_ptr);

  // libobs applies an update on top of the existing settings, so "screen" from creation survives
  // next to the new "show_cursor".
  auto json = nlohmann::json::parse(*source->settings_json());
  EXPECT_EQ(json["show_cursor"], true);
  EXPECT_EQ(json["screen"], 0);
}

TEST_F(SourceTest, ASourceMadeWithoutHotkeyDataGetsANewEmptyObject) {
  auto source = ObsSourceRef::create(ObsObjectInfo("xshm_input", "monitor"), runtime());
  ASSERT_TRUE(source.has_value());
  EXPECT_NE(source->hotkey_data().get(), nullptr);
  EXPECT_EQ(source->hotkey_data().json(), "{}");
}

// A capture that is in no scene is valid but neither active nor showing.
TEST_F(SourceTest, StatusQueriesAnswerForALiveCaptureAndAudioSettersReachLibobs) {
  auto source = monitor_capture("monitor");
  EXPECT_EQ(source.is_invalid(), false);
  EXPECT_EQ(source.is_active(), false);
  EXPECT_EQ(source.is_showing(), false);
  EXPECT_EQ(source.obs_type_id(), "xshm_input");
  EXPECT_EQ(source.name().view(), "monitor");
  auto hook = source.hook_info();  // xshm_input has no "get_hooked" procedure
  ASSERT_TRUE(hook.has_value());
  EXPECT_FALSE(hook->has_value());
  EXPECT_TRUE(source.size().has_value());

  auto audio = ObsSourceRef::create(ObsObjectInfo("pulse_output_capture", "desktop"), runtime());
  ASSERT_TRUE(audio.has_value()) << audio.error().display();
  ASSERT_TRUE(audio->set_volume(1.5f).has_value());
  ASSERT_TRUE(audio->set_muted(true).has_value());
  // 0b101 sets mixer bits 0 and 2, and the value read back from libobs must be the same.
  ASSERT_TRUE(audio->set_audio_mixers(0b101).has_value());
  auto state = run_on_obs_thread(runtime(), [ptr = audio->as_ptr()] {
    return std::tuple(obs_source_get_volume(ptr.get()), obs_source_muted(ptr.get()),
                      obs_source_get_audio_mixers(ptr.get()));
  });
  EXPECT_EQ(*state, std::tuple(1.5f, true, 0b101u));
}

// No source named "ghost" may remain after the refusal.
TEST_F(SourceTest, AnUnregisteredTypeIsRefusedBeforeLibobsMakesAPlaceholder) {
  auto source = ObsSourceRef::create(ObsObjectInfo("not_a_source_type", "ghost"), runtime());
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error(), ObsWrapperError::NullPointer(std::nullopt));
  EXPECT_EQ(source_named("ghost"), nullptr);
}

// A signal emitted on the OBS thread while another source's channels are being set up must
// not wait for that set-up, which itself waits for the OBS thread.
TEST_F(SourceTest, ASignalEmittedWhileAnotherSourcesChannelsAreSetUpIsDelivered) {
  auto emitting = monitor_capture("emitting");
  auto renames = *emitting.signal_manager()->receiver<SourceRenameSignal>();
  // Made directly with libobs rather than through `ObsSourceRef::create`, so its channel set-up
  // can run on its own in the async task.
  auto fresh = run_on_obs_thread(
      runtime(), [] { return obs_source_create("xshm_input", "fresh", nullptr, nullptr); });
  ObsSourcePtr fresh_ptr = ObsSourcePtr::adopt(*fresh, runtime());

  std::promise<void> running;
  std::promise<void> go;
  std::thread emitter([&, ptr = emitting.as_ptr()] {
    run_on_obs_thread(runtime(), [&, ptr] {
      running.set_value();
      go.get_future().wait();
      obs_source_set_name(ptr.get(), "renamed");
    });
  });
  // From here until `go` is set, nothing else can run on the OBS thread.
  running.get_future().wait();  // the OBS thread is now busy with the emitter's closure
  std::thread releaser([&] {
    // Let the set-up below register its senders and queue its connection first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    go.set_value();
  });
  auto manager = std::async(std::launch::async, [&] {
    return ObsSourceSignals::create(fresh_ptr, runtime()).has_value();
  });
  // The 20 s bound turns a mutual wait into a failure with a message instead of a silent stall at
  // this point.
  ASSERT_EQ(manager.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the set-up and the signal wait for each other";
  EXPECT_TRUE(manager.get());
  releaser.join();
  emitter.join();
  // The rename emitted during the set-up still reaches the emitting source's receiver as (new
  // name, previous name).
  EXPECT_EQ(renames.recv(), std::make_pair(std::string("renamed"), std::string("emitting")));
}

}  // namespace
}  // namespace lumbra
