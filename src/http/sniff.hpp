// Content-type sniffing of a body's first bytes, for replies that set no type.
#pragma once

#include <string_view>

namespace quippa::http {

// The content type of a body whose type is unknown, judged from its first 512 bytes (`data` may
// be longer; only its start is read): leading white space skipped, then the HTML, XML, PDF,
// PostScript, byte-order-mark, image, audio/video and archive signatures, then
// "application/octet-stream" for binary data, else "text/plain; charset=utf-8".
std::string_view sniffContentType(std::string_view data);

}  // namespace quippa::http
