#pragma once
// Address operations on libcurl's URL parser, shared by the HTTP client and the service rules.

#include <string>
#include <string_view>

#include "common/result.h"

namespace zarivo::url {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default port when the address names none
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute address, in lower case; an error text for an address that libcurl
// does not read as one.
Result<Origin> origin_of(std::string_view address);

// `text` made one path segment of an address: every byte but letters, digits and "-._~" is
// percent-encoded, "/" included.
std::string path_segment(std::string_view text);

}  // namespace zarivo::url
