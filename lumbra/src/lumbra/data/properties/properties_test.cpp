// Property lists of real source and output types (display harness, PulseAudio null sink).
#include "lumbra/data/properties/properties.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lumbra/obs_test_support.h"

namespace lumbra {
namespace {

// Every case passes the fixture's runtime() to the readers.
class PropertiesTest : public testing::LibobsTest {};

TEST_F(PropertiesTest, DesktopAudioCaptureListsItsDevicesAsStringItems) {
  auto properties = source_properties_by_id("pulse_output_capture", runtime());
  ASSERT_TRUE(properties.has_value()) << properties.error().display();
  ASSERT_TRUE(properties->contains("device_id"));
  const ObsProperty& device = properties->at("device_id");
  EXPECT_EQ(device.kind, ObsPropertyKind::List);
  const ObsListProperty* list = device.as_list();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->name, "device_id");
  EXPECT_TRUE(list->description.has_value());
  EXPECT_EQ(list->list_format, ObsComboFormat::String);
  ASSERT_FALSE(list->items.empty());
  // Only the presence of a "default" value is asserted, since the other devices depend on the
  // machine.
  bool has_default = std::any_of(list->items.begin(), list->items.end(), [](const ObsListItem& i) {
    return i.value == ObsListItemValue(std::string("default"));
  });
  EXPECT_TRUE(has_default);
  // A non-empty name on every item shows that strict decoding succeeded for each device name.
  for (const auto& item : list->items) EXPECT_FALSE(item.name.empty());
}

// (xshm_input is not asked: libobs 29's linux-capture reads its capture state while
// building the type-level list and crashes without a source instance.)
TEST_F(PropertiesTest, AFilterTypeGivesBoolAndIntPropertiesWithTheirRecords) {
  auto properties = source_properties_by_id("crop_filter", runtime());
  ASSERT_TRUE(properties.has_value()) << properties.error().display();
  ASSERT_TRUE(properties->contains("relative"));
  const ObsProperty& relative = properties->at("relative");
  EXPECT_EQ(relative.kind, ObsPropertyKind::Bool);
  EXPECT_EQ(relative.common(), nullptr);  // Bool keeps neither name nor description

  ASSERT_TRUE(properties->contains("left"));
  const ObsProperty& left = properties->at("left");
  ASSERT_EQ(left.kind, ObsPropertyKind::Int);
  const auto& number = std::get<ObsNumberProperty<std::int32_t>>(left.record);
  EXPECT_EQ(number.name, "left");
  // Only the relations between bounds are checked, because the exact limits come from libobs's
  // crop filter.
  EXPECT_LT(number.min, number.max);
  EXPECT_GT(number.step, 0);

  // Each record's name must equal its map key, since collect_properties keys entries by the same
  // property name it records.
  for (const auto& [name, property] : *properties) {
    if (const auto* common = property.common()) {
      EXPECT_EQ(common->name, name);
    }
  }
}

TEST_F(PropertiesTest, AnOutputTypesListIsReadToo) {
  auto properties = output_properties_by_id("ffmpeg_muxer", runtime());
  ASSERT_TRUE(properties.has_value()) << properties.error().display();
  ASSERT_TRUE(properties->contains("path"));
  EXPECT_EQ(properties->at("path").kind, ObsPropertyKind::Text);
}

TEST_F(PropertiesTest, AnUnknownTypeHasNoList) {
  EXPECT_EQ(source_properties_by_id("no_such_source", runtime()).error(),
            ObsWrapperError::NullPointer(std::nullopt));
  // An output id libobs does not know fails exactly as an unknown source id does.
  EXPECT_EQ(output_properties_by_id("mp4_output", runtime()).error(),
            ObsWrapperError::NullPointer(std::nullopt));
}

TEST_F(PropertiesTest, TheLibobsListIsDestroyedBeforeTheCallReturns) {
  testing::ScopedSubscriber subscriber;
  ASSERT_TRUE(source_properties_by_id("crop_filter", runtime()).has_value());
  // Exactly one drop message, counted right after the call, shows that the list is released once
  // and before the call returns.
  EXPECT_EQ(subscriber->count("Dropping _ObsPropertiesDropGuard..."), 1u);
}

}  // namespace
}  // namespace lumbra
