#pragma once
// The gate in front of the framework operations the pages call, and the URL opener's scheme rule.

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/host/app_context.h"

namespace zarivo::host {

// Admits `operation` from the page of window `label` when the list grants it to that window and
// the page is one of the embedded pages; otherwise fails with the framework's refusal naming the
// operation.
Result<> check_operation(const AccessList& access, std::string_view label,
                         std::string_view operation, bool embedded_page);

// The framework's refusal of an operation.
std::string operation_refused_text(std::string_view operation);

// Admits a URL whose scheme is one of the list's and that holds no NUL or line break; otherwise
// fails with the opener's error naming the URL.
Result<> check_url(const AccessList& access, std::string_view url);

// A click on a link meant for a new window that goes to the URL opener, as the pages' own link
// hook has it: the left button (or none, from a script), without Alt or Meta (Super) held.
struct LinkClick {
  unsigned button = 0;  // 0 for none
  bool alt = false;
  bool meta = false;
};
bool click_opens_link(const LinkClick& click);

}  // namespace zarivo::host
