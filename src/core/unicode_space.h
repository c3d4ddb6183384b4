// Unicode white space (the White_Space property) in UTF-8 text.
#pragma once

#include <string_view>

namespace vorn {

/// `text` without the Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace vorn
