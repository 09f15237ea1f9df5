#include "platform/host/framework_access.h"

#include <algorithm>
#include <cctype>

namespace zarivo::host {

std::string operation_refused_text(std::string_view operation) {
  std::string text(operation);
  text += " not allowed";
  return text;
}

Result<> check_operation(const AccessList& access, std::string_view label,
                         std::string_view operation, bool embedded_page) {
  const bool granted = std::ranges::find(access.operations, operation) != access.operations.end();
  const bool window = std::ranges::find(access.windows, label) != access.windows.end();
  if (!granted || !window || !embedded_page) return fail(operation_refused_text(operation));
  return {};
}

Result<> check_url(const AccessList& access, std::string_view url) {
  const auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool web = scheme == "http" || scheme == "https";
  // Web addresses need an authority ("http://host"); mail and telephone addresses need a target.
  const std::string_view rest = colon == std::string_view::npos ? "" : url.substr(colon + 1);
  const bool well_formed = web ? rest.starts_with("//") && rest.size() > 2 : !rest.empty();
  // A NUL would cut the address short on its way to the system, a line break split it in two.
  const bool one_line = url.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
  if (scheme.empty() || !well_formed || !one_line ||
      std::ranges::find(access.url_schemes, scheme) == access.url_schemes.end()) {
    std::string text = "not allowed to open: ";
    text += url;
    return fail(text);
  }
  return {};
}

bool click_opens_link(const LinkClick& click) {
  return click.button <= 1 && !click.alt && !click.meta;
}

}  // namespace zarivo::host
