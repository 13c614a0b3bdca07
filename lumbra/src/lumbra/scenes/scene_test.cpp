// Scenes and scene items with libobs started for real (display harness): the monitor
// capture type on Linux, `xshm_input`, in the scene "main" on output channel 0.
#include "lumbra/scenes/scene.h"

#include <gtest/gtest.h>

#include "lumbra/obs_test_support.h"

namespace lumbra {
namespace {

// Fixture on a started libobs, with helpers that build a monitor-capture source description and
// inspect libobs state directly on the OBS thread.
class SceneTest : public testing::LibobsTest {
 protected:
  // Describes an xshm_input source named `name` that captures screen 0 with the cursor drawn; the
  // settings are moved into the description.
  ObsObjectInfo monitor_capture(std::string_view name) {
    auto settings = context_->new_data();
    EXPECT_TRUE(settings.has_value());
    EXPECT_TRUE(settings->set_int("screen", 0).has_value());
    EXPECT_TRUE(settings->set_bool("show_cursor", true).has_value());
    return ObsObjectInfo("xshm_input", name, std::move(*settings));
  }

  // The source on `channel`, compared and given back at once.
  obs_source_t* output_source(std::uint32_t channel) {
    return *run_on_obs_thread(context_->runtime(), [channel] {
      obs_source_t* source = obs_get_output_source(channel);
      // obs_get_output_source hands back a reference, which is released at once; only the address
      // is kept for comparison.
      obs_source_release(source);
      return source;
    });
  }

  // Counts the items libobs itself holds in the scene, independent of the handle's own list, by
  // enumerating them on the OBS thread.
  std::size_t libobs_item_count(const ObsSceneHandle& scene) {
    return *run_on_obs_thread(context_->runtime(), [ptr = scene.as_ptr()] {
      std::size_t count = 0;
      obs_scene_enum_items(
          ptr.get(),
          [](obs_scene_t*, obs_sceneitem_t*, void* param) {
            // The callback increments the counter passed as param and returns true to keep
            // enumerating.
            ++*static_cast<std::size_t*>(param);
            return true;
          },
          &count);
      return count;
    });
  }
};

TEST_F(SceneTest, AMonitorCaptureInSceneMainOnChannelZeroIsFittedToTheCanvas) {
  auto scene = context_->create_scene("main", 0);
  ASSERT_TRUE(scene.has_value()) << scene.error().display();
  // Channel 0 shows exactly the scene's source, so create_scene applied the channel.
  EXPECT_EQ(output_source(0), *scene->source_ptr());

  auto item = scene->add_source(monitor_capture("monitor"));
  ASSERT_TRUE(item.has_value()) << item.error().display();
  EXPECT_EQ(item->source().obs_type_id(), "xshm_input");
  ASSERT_EQ(item->fit_to_screen(), true);

  auto info = item->get_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pos.x, 0.0f);
  EXPECT_EQ(info->pos.y, 0.0f);
  EXPECT_EQ(info->rot, 0.0f);
  EXPECT_EQ(info->scale.x, 1.0f);
  EXPECT_EQ(info->scale.y, 1.0f);
  // The alignment and bounds_alignment values checked are the flag combinations fit_to_screen
  // writes; the bounds are the 1280x720 canvas the harness starts with.
  EXPECT_EQ(info->alignment, 5u);
  EXPECT_EQ(info->bounds_type, OBS_BOUNDS_SCALE_INNER);
  EXPECT_EQ(info->bounds_alignment, 0u);
  EXPECT_EQ(info->bounds.x, 1280.0f);
  EXPECT_EQ(info->bounds.y, 720.0f);
  EXPECT_EQ(libobs_item_count(*scene), 1u);
}

TEST_F(SceneTest, AChannelAbove63IsRefusedButTheSceneStaysListedInTheContext) {
  // 64 is one above kMaxOutputChannel, so set_to_channel fails before any libobs call, after the
  // scene was already listed.
  auto scene = context_->create_scene("main", 64);
  ASSERT_FALSE(scene.has_value());
  EXPECT_EQ(scene.error(),
            ObsWrapperError::InvalidOperation("Channel 64 is out of bounds (max 63)"));
  // The context's list is read under its shared lock; the failed create still added exactly one
  // entry.
  std::shared_lock lock(context_->scenes()->mutex);
  ASSERT_EQ(context_->scenes()->value.size(), 1u);
  EXPECT_EQ(context_->scenes()->value[0]->name().view(), "main");
}

TEST_F(SceneTest, Channel63IsTheLastChannel) {
  auto scene = context_->create_scene("last");
  ASSERT_TRUE(scene.has_value());
  EXPECT_TRUE(scene->set_to_channel(63).has_value());
  EXPECT_EQ(output_source(63), *scene->source_ptr());
}

TEST_F(SceneTest, AnUnregisteredSourceTypeIsRefusedAndTheSceneIsUnchanged) {
  auto scene = context_->create_scene("main", 0);
  ASSERT_TRUE(scene.has_value());
  // No source type with that id is registered, so no source is created and no item is ever added.
  auto item = scene->add_source(ObsObjectInfo("no_such_capture", "ghost"));
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error(), ObsWrapperError::NullPointer(std::nullopt));
  // The handle's list and libobs agree that nothing was added.
  EXPECT_TRUE(scene->items().empty());
  EXPECT_EQ(libobs_item_count(*scene), 0u);
}

TEST_F(SceneTest, ALockedItemIsNotFittedAndKeepsItsTransform) {
  auto scene = context_->create_scene("main");
  auto item = scene->add_source(monitor_capture("monitor"));
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(item->set_pos(vec2{{{12.0f, 34.0f}}}).has_value());
  // The lock is set straight through libobs, bypassing the wrapper; fit_to_screen sees it through
  // obs_sceneitem_locked.
  run_on_obs_thread(context_->runtime(),
                    [ptr = item->as_ptr()] { obs_sceneitem_set_locked(ptr.get(), true); });
  EXPECT_EQ(item->fit_to_screen(), false);
  auto pos = item->get_pos();
  EXPECT_EQ(pos->x, 12.0f);
  EXPECT_EQ(pos->y, 34.0f);
}

TEST_F(SceneTest, PositionScaleAndTransformReadBackAsWritten) {
  auto scene = context_->create_scene("main");
  auto item = scene->add_source(monitor_capture("monitor"));
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(item->set_pos(vec2{{{-5.5f, 7.25f}}}).has_value());
  EXPECT_EQ(item->get_pos()->x, -5.5f);
  EXPECT_EQ(item->get_pos()->y, 7.25f);
  ASSERT_TRUE(item->set_scale(vec2{{{0.5f, 2.0f}}}).has_value());
  EXPECT_EQ(item->get_scale()->x, 0.5f);
  EXPECT_EQ(item->get_scale()->y, 2.0f);

  // Every field is set to a non-default value, so each read-back check tells a write apart from
  // the initial state.
  obs_transform_info info{};
  info.pos = vec2{{{100.0f, 50.0f}}};
  info.rot = 90.0f;
  info.scale = vec2{{{1.5f, 1.5f}}};
  info.alignment = OBS_ALIGN_RIGHT | OBS_ALIGN_BOTTOM;
  info.bounds_type = OBS_BOUNDS_STRETCH;
  info.bounds_alignment = OBS_ALIGN_LEFT;
  info.bounds = vec2{{{640.0f, 360.0f}}};
  ASSERT_TRUE(item->set_info(info).has_value());
  auto back = item->get_info();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pos.x, 100.0f);
  EXPECT_EQ(back->rot, 90.0f);
  EXPECT_EQ(back->scale.y, 1.5f);
  EXPECT_EQ(back->alignment, info.alignment);
  EXPECT_EQ(back->bounds_type, OBS_BOUNDS_STRETCH);
  EXPECT_EQ(back->bounds_alignment, info.bounds_alignment);
  EXPECT_EQ(back->bounds.y, 360.0f);
}

TEST_F(SceneTest, RemoveAllSourcesTakesItemsOutButKeepsWhatACallerStillHolds) {
  auto scene = context_->create_scene("main", 0);
  auto dropped_item = scene->add_source(monitor_capture("dropped"));
  auto kept_item = scene->add_source(monitor_capture("kept"));
  ASSERT_TRUE(dropped_item.has_value() && kept_item.has_value());
  // The raw address of the dropped source is kept only for the comparison later.
  obs_source_t* dropped_source = dropped_item->source().as_ptr().get();
  std::optional<ObsSceneItemRef> kept(std::move(*kept_item));
  { auto drop = std::move(*dropped_item); }
  ASSERT_EQ(libobs_item_count(*scene), 2u);

  ASSERT_TRUE(scene->remove_all_sources().has_value());
  EXPECT_TRUE(scene->items().empty());
  EXPECT_EQ(libobs_item_count(*scene), 1u);  // the item still held stays
  // The dropped source must no longer be found under its name as the same object.
  EXPECT_NE(source_named("dropped"), dropped_source);
  kept.reset();
  // Releasing the last copy held by the caller removes the item from libobs.
  EXPECT_EQ(libobs_item_count(*scene), 0u);
  EXPECT_TRUE(scene->remove_all_sources().has_value());
}

TEST_F(SceneTest, DroppingTheLastHolderTakesTheSceneOffItsChannelsOnly) {
  auto other = context_->create_scene("other", 1);
  ASSERT_TRUE(other.has_value());
  {
    // Created directly rather than through the context, so no context list keeps a copy, and the
    // block's end drops the last holder.
    auto scene = ObsSceneHandle::create(ObsString("gone"), context_->runtime());
    ASSERT_TRUE(scene.has_value());
    ASSERT_TRUE(scene->set_to_channel(0).has_value());
    ASSERT_TRUE(scene->set_to_channel(5).has_value());
    auto item = scene->add_source(monitor_capture("monitor"));
    ASSERT_TRUE(item.has_value());
    ASSERT_NE(output_source(5), nullptr);
  }
  // The scene's release cleared channels 0 and 5 but left channel 1, which shows another scene.
  EXPECT_EQ(output_source(0), nullptr);
  EXPECT_EQ(output_source(5), nullptr);
  EXPECT_EQ(output_source(1), *other->source_ptr());
}

TEST_F(SceneTest, FittingUsesTheCanvasSizeOfTheMoment) {
  auto scene = context_->create_scene("main");
  auto item = scene->add_source(monitor_capture("monitor"));
  ASSERT_TRUE(item.has_value());
  // The canvas changes after the item exists: fitting must read the new size, not the 1280x720
  // libobs started with.
  auto builder = VideoConfigBuilder::with_primary_size(std::pair{800u, 600u});
  // reset_video changes the canvas to 800x600; fit_to_screen then reads the new base size.
  ASSERT_TRUE(context_->reset_video(builder.build()).has_value());
  ASSERT_TRUE(item->fit_to_screen().value());
  EXPECT_EQ(item->get_info()->bounds.x, 800.0f);
  EXPECT_EQ(item->get_info()->bounds.y, 600.0f);
}

TEST_F(SceneTest, AddingAndRemovingAnItemArriveOnTheScenesChannels) {
  auto scene = context_->create_scene("main", 0);
  ASSERT_TRUE(scene.has_value());
  // Receivers are taken before the item exists, since a receiver only sees what is sent after it
  // subscribes.
  auto added = scene->signals()->receiver<PointerSignal<"item_add", "item">>();
  auto removed = scene->signals()->receiver<PointerSignal<"item_remove", "item">>();
  ASSERT_TRUE(added.has_value() && removed.has_value());
  obs_sceneitem_t* item_ptr = nullptr;
  {
    auto item = scene->add_source(monitor_capture("monitor"));
    ASSERT_TRUE(item.has_value());
    item_ptr = item->as_ptr().get();
    // item_add carries the libobs item pointer, which is matched by address.
    EXPECT_EQ(added->recv(), static_cast<void*>(item_ptr));
  }
  // The caller's copy ended with the block, so clearing the list drops the last holder and libobs
  // emits item_remove.
  ASSERT_TRUE(scene->remove_all_sources().has_value());
  EXPECT_EQ(removed->recv(), static_cast<void*>(item_ptr));
}

}  // namespace
}  // namespace lumbra
