#pragma once
// The standard reason phrases of HTTP status codes, as the messages of the program show them.

#include <string>
#include <string_view>

namespace zarivo::http {

// The standard reason phrase of a status code, or the empty text when it has none.
std::string_view reason_phrase(int status);
// The status as shown in messages: "404 Not Found"; "599 <unknown status code>".
std::string status_text(int status);

}  // namespace zarivo::http
