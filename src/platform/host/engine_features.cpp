/*
 * Looks up a WebKit feature by its identifier in the engine's full feature list and sets it on one
 * settings object, failing when the running engine does not list that identifier.
 */
#include "platform/host/engine_features.h"

#include <string>

namespace zarivo::host {

Result<> set_engine_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features) && !found; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) != identifier) continue;
    webkit_settings_set_feature_enabled(settings, feature, enabled ? TRUE : FALSE);
    found = true;
  }
  // The list is released whether or not the identifier was found.
  webkit_feature_list_unref(features);
  if (!found) return fail("the web engine has no feature " + std::string(identifier));
  return {};
}

}  // namespace zarivo::host
