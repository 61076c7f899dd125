// UTF-8 validation and lossy decoding.
//
// Well-formed UTF-8 is as the Unicode standard's table 3-7 defines it: no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspire {

// The encoding signature some editors put before UTF-8 text (U+FEFF).
inline constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool is_valid_utf8(std::string_view bytes);

// Copies valid input unchanged; every maximal subpart of an ill-formed
// sequence becomes U+FFFD (EF BF BD), as the Unicode standard recommends.
std::string decode_utf8_lossy(std::string_view bytes);

// Characters of the Unicode White_Space property (ASCII space, tab, line
// feed, vertical tab, form feed and carriage return, NEL, no-break space,
// the other space separators, U+2028, U+2029) trimmed from both ends, the
// start or the end of UTF-8 text. Ill-formed bytes are never white space.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_leading_whitespace(std::string_view text);
std::string_view trim_trailing_whitespace(std::string_view text);

// The words of UTF-8 text: the non-empty pieces between runs of the white
// space characters above, in order, as views into `text`.
std::vector<std::string_view> split_at_whitespace(std::string_view text);

}  // namespace larkspire
