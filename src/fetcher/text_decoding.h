#pragma once
// The text of an HTTP body: the character set its Content-Type names, and the decoding into UTF-8
// with its fallbacks.

#include <string>
#include <string_view>

namespace zarivo::http {

// Decodes `bytes` in the character set named by a Content-Type value ("text/html; charset=gbk");
// UTF-8 when it names none or one that is not known. Invalid sequences become U+FFFD; a UTF-8 byte
// order mark at the start is dropped. Labels follow the web's usage: iso-8859-1, latin1 and
// us-ascii mean windows-1252; gbk, gb2312 and gb18030 are decoded as GB18030.
std::string decode_text(std::string_view bytes, std::string_view content_type);

// Whether `decode_text` would answer `bytes` unchanged (valid UTF-8 without a byte order mark, in
// a Content-Type that names UTF-8 or no charset).
bool decodes_to_itself(std::string_view bytes, std::string_view content_type);

}  // namespace zarivo::http
