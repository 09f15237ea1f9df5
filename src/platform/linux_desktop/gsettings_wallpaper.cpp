// GNOME (and Unity and Budgie), Cinnamon and MATE keep the background in GSettings. A schema that
// is not installed, a settings backend that keeps nothing (the memory one), or a dconf backend
// without its service (no session bus, no dconf service on it) leaves the picture to be shown
// elsewhere; a key that is not writable (locked down) is a refusal, and so is a store that does
// not hold the new values once the write has been committed (a dconf database it cannot write).
// On dconf the keys are written by one call to dconf's writer with the call's deadline, not
// through GSettings, whose wait for the writer (g_settings_sync) ends only at D-Bus's own 25 s;
// the values are read back through GSettings, which reads the database file itself.

#include <gio/gio.h>

#include <expected>
#include <optional>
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

using Changes = std::vector<std::pair<const char*, std::string>>;

// The dconf database GSettings writes the user's settings to, and its writer on the session bus.
constexpr BusMethod kDconfChange = {"ca.desrt.dconf", "/ca/desrt/dconf/Writer/user",
                                    "ca.desrt.dconf.Writer", "Change", true};

// Writes `changes` under the schema's `path` as one change of the dconf database: the change set
// ("a{smv}", each key's full path and its value) serialised as the writer's "Change" takes it.
// The writer answers once the database file holds it.
SetOutcome write_through_dconf(const char* path, const Changes& changes, Deadline deadline) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{smv}"));
  for (const auto& [key, value] : changes) {
    const std::string full_path = std::string(path) + key;
    g_variant_builder_add(&builder, "{smv}", full_path.c_str(),
                          g_variant_new_string(value.c_str()));
  }
  GVariant* change_set = g_variant_ref_sink(g_variant_builder_end(&builder));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, g_variant_get_data(change_set),
                                              g_variant_get_size(change_set), 1);
  g_variant_unref(change_set);
  auto written = call_session_bus(kDconfChange, g_variant_new_tuple(&bytes, 1),
                                  G_VARIANT_TYPE("(s)"), deadline);
  if (!written) return written.error();
  return {};
}

class GSettingsWallpaper : public WallpaperSetter {
 public:
  explicit GSettingsWallpaper(Background background) : background_(std::move(background)) {}

  std::optional<bool> holds(const std::filesystem::path& picture, WallpaperFill fill,
                            Deadline) override {
    auto target = target_of(picture, fill);
    if (!target) return false;
    return !first_differing(target->settings.get(), target->changes);
  }

  SetOutcome show(const std::filesystem::path& picture, WallpaperFill fill,
                  Deadline deadline) override {
    auto target = target_of(picture, fill);
    if (!target) return target.error();
    GSettings* settings = target->settings.get();
    for (const auto& [key, value] : target->changes) {
      if (!g_settings_is_writable(settings, key)) {
        return {SetOutcome::Kind::refused,
                std::string(background_.schema) + " " + key + " is not writable"};
      }
    }
    // All keys change in one write, so the desktop never shows the picture in the old style.
    if (target->through_dconf) {
      if (SetOutcome written = write_through_dconf(target->path.c_str(), target->changes, deadline);
          written.kind != SetOutcome::Kind::shown) {
        return written;
      }
    } else {
      // The other backends that keep anything (a key file) write as the change is applied.
      g_settings_delay(settings);
      for (const auto& [key, value] : target->changes) {
        g_settings_set_string(settings, key, value.c_str());
      }
      g_settings_apply(settings);
    }
    // Once the write is committed the store holds the new values, or it refused them.
    if (auto differing = first_differing(settings, target->changes)) {
      return {SetOutcome::Kind::refused, std::string(background_.schema) + " " + differing->first +
                                             " still holds \"" + differing->second +
                                             "\": the settings store did not keep the write"};
    }
    return {};
  }

 private:
  struct Target {
    std::unique_ptr<GSettings, ObjectUnref> settings;
    std::string path;  // the schema's path in the store
    bool through_dconf = false;
    Changes changes;  // the keys and the texts they are to hold
  };

  // The settings that show `picture` in `fill`, or why they are not there.
  std::expected<Target, SetOutcome> target_of(const std::filesystem::path& picture,
                                              WallpaperFill fill) const {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr)
      return std::unexpected(unavailable("no GSettings schemas are installed"));
    std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
        g_settings_schema_source_lookup(source, background_.schema, TRUE));
    if (!schema) {
      return std::unexpected(
          unavailable(std::string("the schema ") + background_.schema + " is not installed"));
    }
    Target target;
    const std::string uri = file_uri(picture);
    for (const char* key : background_.uri_keys) {
      if (g_settings_schema_has_key(schema.get(), key)) target.changes.emplace_back(key, uri);
    }
    if (background_.filename_key != nullptr &&
        g_settings_schema_has_key(schema.get(), background_.filename_key)) {
      target.changes.emplace_back(background_.filename_key, picture.string());
    }
    if (target.changes.empty()) {
      return std::unexpected(
          unavailable(std::string("the schema ") + background_.schema + " has no picture key"));
    }
    const std::string option(gsettings_picture_option(fill));
    if (g_settings_schema_has_key(schema.get(), background_.options_key) &&
        in_range(schema.get(), background_.options_key, option)) {
      target.changes.emplace_back(background_.options_key, option);
    }
    const char* path = g_settings_schema_get_path(schema.get());
    target.path = path != nullptr ? path : "";

    target.settings.reset(g_settings_new_full(schema.get(), nullptr, nullptr));
    GSettingsBackend* backend = nullptr;
    g_object_get(target.settings.get(), "backend", &backend, nullptr);
    const std::string backend_type = backend != nullptr ? G_OBJECT_TYPE_NAME(backend) : "";
    if (backend != nullptr) g_object_unref(backend);
    if (backend_type == "GMemorySettingsBackend" || backend_type == "GNullSettingsBackend") {
      return std::unexpected(
          unavailable("the settings backend keeps nothing (" + backend_type + ")"));
    }
    target.through_dconf = backend_type == "DConfSettingsBackend";
    return target;
  }

  // The first key that does not hold its text, with the text it holds.
  static std::optional<std::pair<std::string, std::string>> first_differing(
      GSettings* settings, const Changes& changes) {
    for (const auto& [key, value] : changes) {
      gchar* held = g_settings_get_string(settings, key);
      std::string old(held);
      g_free(held);
      if (old != value) return std::pair{std::string(key), std::move(old)};
    }
    return std::nullopt;
  }

  Background background_;
};

}  // namespace

std::unique_ptr<WallpaperSetter> make_gsettings_setter(DesktopFamily family) {
  return std::make_unique<GSettingsWallpaper>(background_of(family));
}

}  // namespace zarivo::linux_desktop
