#pragma once
// The update manifest that the maker's site publishes: a JSON object
//
//   {"version": "0.4.0", "notes": "…", "pub_date": "2025-03-01T08:00:00Z",
//    "platforms": {"windows-x86_64": {"url": "https://…", "size": 123, "signature": "…"}, …}}
//
// "version" (a semantic version) and "platforms" are required, "notes" (text or null) and
// "pub_date" (an RFC 3339 date-time) optional; each platform entry needs its package's address,
// its size in bytes (a positive integer) and the text of its minisign signature file. Keys that
// name nothing here are ignored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "updater/semver.h"

namespace zarivo::updater {

struct PlatformPackage {
  std::string url;
  uint64_t size = 0;
  std::string signature;  // the text of the signature file
};

struct Manifest {
  std::string version;  // as written
  SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformPackage> platforms;  // by platform name, "linux-x86_64"
};

// Reads a manifest; a document that does not read fails with "更新清单格式错误: <why>".
Result<Manifest> read_manifest(std::string_view text);

// True for an RFC 3339 date-time such as "2025-03-01T08:00:00Z" or "2025-03-01T16:00:00.5+08:00".
bool is_rfc3339_date_time(std::string_view text);

}  // namespace zarivo::updater
