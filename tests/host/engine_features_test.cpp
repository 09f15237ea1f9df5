// The engine's features by identifier: set where the engine has them, an error where it has not.

#include "platform/host/engine_features.h"

#include "host/gtk_fixture.h"

namespace zarivo::testing {
namespace {

using host::set_engine_feature;

// Settings need GTK on a display (the fixture's X server).
class EngineFeatures : public GtkHostTest {
 protected:
  // The base fixture's SetUp runs first so this test's APPDATA folder is set. gtk_init_check then
  // stops the test at once if GTK cannot start, before any settings object is made.
  void SetUp() override {
    GtkHostTest::SetUp();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
};

// Looks the feature up by identifier in the engine's full list and reads its state from the given
// settings. An identifier the list lacks reads as off. The list reference taken here is released
// before returning.
bool enabled(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool on = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == identifier)
      on = webkit_settings_get_feature_enabled(settings, feature) != 0;
  }
  webkit_feature_list_unref(features);
  return on;
}

// Each identifier is set on, then off, and read back after each call, so a setter that ignored the
// value fails one of the two checks.
TEST_F(EngineFeatures, AFeatureOfTheEngineIsSetBothWays) {
  WebKitSettings* settings = webkit_settings_new();
  for (const std::string_view identifier :
       {"OpportunisticSweepingAndGarbageCollection", "UseDamagingInformationForCompositing"}) {
    ASSERT_TRUE(set_engine_feature(settings, identifier, true)) << identifier;
    EXPECT_TRUE(enabled(settings, identifier)) << identifier;
    ASSERT_TRUE(set_engine_feature(settings, identifier, false)) << identifier;
    EXPECT_FALSE(enabled(settings, identifier)) << identifier;
  }
  g_object_unref(settings);
}

TEST_F(EngineFeatures, AFeatureTheEngineLacksIsAnError) {
  WebKitSettings* settings = webkit_settings_new();
  // The identifier is one letter off a real one, and the expected error quotes it back in full.
  EXPECT_EQ(
      set_engine_feature(settings, "OpportunisticSweepingAndGarbageCollektion", false),
      Result<>(fail("the web engine has no feature OpportunisticSweepingAndGarbageCollektion")));
  g_object_unref(settings);
}

}  // namespace
}  // namespace zarivo::testing
