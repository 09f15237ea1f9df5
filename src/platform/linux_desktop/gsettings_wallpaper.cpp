// GNOME (and Unity and Budgie), Cinnamon and MATE keep the background in GSettings. A schema that
// is not installed, a settings backend that keeps nothing (the memory one), or a dconf backend
// without its service (no session bus, no dconf service on it) leaves the picture to be painted
// elsewhere; a key that is not writable (locked down) is a refusal, and so is a store that does
// not hold the new values once the write has been committed (a dconf database it cannot write).

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/linux_desktop/session_bus.h"
#include "platform/linux_desktop/wallpaper_setter.h"

namespace zarivo::linux_desktop {

namespace {

struct Background {
  const char* schema;
  std::vector<const char*> uri_keys;  // take a file URI
  const char* filename_key;           // takes the path itself (or nullptr)
  const char* options_key;
};

Background background_of(DesktopFamily family) {
  switch (family) {
    case DesktopFamily::cinnamon:
      return {"org.cinnamon.desktop.background", {"picture-uri"}, nullptr, "picture-options"};
    case DesktopFamily::mate:
      return {"org.mate.background", {}, "picture-filename", "picture-options"};
    default:
      return {"org.gnome.desktop.background",
              {"picture-uri", "picture-uri-dark"},
              nullptr,
              "picture-options"};
  }
}

struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};

SetOutcome unavailable(std::string detail) {
  return {SetOutcome::Kind::unavailable, std::move(detail)};
}

// Whether `value` lies in the key's range (an enumeration's names).
bool in_range(GSettingsSchema* schema, const char* key, const std::string& value) {
  GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema, key);
  GVariant* candidate = g_variant_ref_sink(g_variant_new_string(value.c_str()));
  const bool fits =
      g_variant_is_of_type(candidate, g_settings_schema_key_get_value_type(schema_key)) &&
      g_settings_schema_key_range_check(schema_key, candidate);
  g_variant_unref(candidate);
  g_settings_schema_key_unref(schema_key);
  return fits;
}

class GSettingsWallpaper : public WallpaperSetter {
 public:
  explicit GSettingsWallpaper(Background background) : background_(std::move(background)) {}

  SetOutcome show(const std::filesystem::path& picture, WallpaperFill fill) override {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return unavailable("no GSettings schemas are installed");
    std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
        g_settings_schema_source_lookup(source, background_.schema, TRUE));
    if (!schema)
      return unavailable(std::string("the schema ") + background_.schema + " is not installed");

    std::vector<std::pair<const char*, std::string>> changes;
    const std::string uri = file_uri(picture);
    for (const char* key : background_.uri_keys) {
      if (g_settings_schema_has_key(schema.get(), key)) changes.emplace_back(key, uri);
    }
    if (background_.filename_key != nullptr &&
        g_settings_schema_has_key(schema.get(), background_.filename_key)) {
      changes.emplace_back(background_.filename_key, picture.string());
    }
    if (changes.empty()) {
      return unavailable(std::string("the schema ") + background_.schema + " has no picture key");
    }
    const std::string option(gsettings_picture_option(fill));
    if (g_settings_schema_has_key(schema.get(), background_.options_key) &&
        in_range(schema.get(), background_.options_key, option)) {
      changes.emplace_back(background_.options_key, option);
    }

    std::unique_ptr<GSettings, ObjectUnref> settings(
        g_settings_new_full(schema.get(), nullptr, nullptr));
    GSettingsBackend* backend = nullptr;
    g_object_get(settings.get(), "backend", &backend, nullptr);
    const std::string backend_type = backend != nullptr ? G_OBJECT_TYPE_NAME(backend) : "";
    if (backend != nullptr) g_object_unref(backend);
    if (backend_type == "GMemorySettingsBackend" || backend_type == "GNullSettingsBackend") {
      return unavailable("the settings backend keeps nothing (" + backend_type + ")");
    }
    if (backend_type == "DConfSettingsBackend") {
      // dconf writes through its service on the session bus; without it nothing is kept.
      if (auto reached = call_session_bus(
              {"ca.desrt.dconf", "/ca/desrt/dconf", "org.freedesktop.DBus.Peer", "Ping", true},
              g_variant_new("()"), nullptr);
          !reached) {
        return reached.error();
      }
    }
    for (const auto& [key, value] : changes) {
      if (!g_settings_is_writable(settings.get(), key)) {
        return {SetOutcome::Kind::refused,
                std::string(background_.schema) + " " + key + " is not writable"};
      }
    }
    // All keys change in one write, so the desktop never shows the picture in the old style.
    g_settings_delay(settings.get());
    for (const auto& [key, value] : changes) {
      g_settings_set_string(settings.get(), key, value.c_str());
    }
    g_settings_apply(settings.get());
    g_settings_sync();
    // Once the write is committed the store holds the new values, or it refused them.
    for (const auto& [key, value] : changes) {
      gchar* held = g_settings_get_string(settings.get(), key);
      const bool kept = value == held;
      const std::string old(held);
      g_free(held);
      if (!kept) {
        return {SetOutcome::Kind::refused, std::string(background_.schema) + " " + key +
                                               " still holds \"" + old +
                                               "\": the settings store did not keep the write"};
      }
    }
    return {};
  }

 private:
  Background background_;
};

}  // namespace

std::unique_ptr<WallpaperSetter> make_gsettings_setter(DesktopFamily family) {
  return std::make_unique<GSettingsWallpaper>(background_of(family));
}

}  // namespace zarivo::linux_desktop
