// Page bytes to UTF-8 text, with the encoding chosen the way browsers choose
// it (the HTML standard's encoding sniffing), for pages that arrive as bytes:
// archive records, .html files, Python bytes items.
//
// The order: a byte-order mark; else the charset of the HTTP Content-Type;
// else a <meta charset> / http-equiv declaration found by the standard's
// prescan of the first 1,024 bytes; else UTF-8 when the bytes are valid UTF-8;
// else windows-1252. Labels are mapped as the WHATWG Encoding Standard maps
// them (gb2312 is GBK, iso-8859-1 and us-ascii are windows-1252, x-sjis is
// Shift_JIS); an unknown label is passed over as if absent. A <meta> naming
// UTF-16 means UTF-8 (the bytes reached the prescan as ASCII), and one naming
// x-user-defined means windows-1252, as the standard says.
//
// Decoding never fails on bad bytes: each ill-formed sequence becomes U+FFFD.
// All functions are thread-safe (converters are cached per thread).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vyr {

// The Encoding Standard's name for `label` ("GBK" for " GB2312 "), or an
// empty view when the label names no encoding. Leading and trailing ASCII
// whitespace is ignored and case does not matter.
std::string_view encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type header value ("gb2312" for
// `text/html; charset="gb2312"`), or an empty view; a view into `content_type`.
std::string_view content_type_charset(std::string_view content_type);

// The encoding declared by a <meta> in the first 1,024 bytes, found by the
// HTML standard's prescan, after the UTF-16 and x-user-defined rules above;
// empty when none is declared or the label is unknown.
std::string_view prescan_meta_charset(std::string_view bytes);

// The encoding a browser would decode `bytes` with (an Encoding Standard name).
// `http_content_type` is the HTTP Content-Type value, empty when there is none.
std::string_view sniff_encoding(std::string_view bytes, std::string_view http_content_type);

// `bytes` decoded to UTF-8 with the sniffed encoding, a byte-order mark
// removed. Fails only when the converter for a known encoding cannot be opened
// ("cannot open converter for EUC-JP: U_FILE_ACCESS_ERROR"), which means the
// ICU data is missing.
Result<std::string> decode_page(std::string_view bytes, std::string_view http_content_type);

// `bytes` decoded from the named encoding (an Encoding Standard name as
// returned above), a byte-order mark of that encoding removed. Fails as
// decode_page, or with "unknown encoding NAME".
Result<std::string> decode_as(std::string_view bytes, std::string_view encoding);

}  // namespace vyr
