// English tokens of a text for keyword ranking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::text {

/// Appends the tokens of a UTF-8 text to `tokens`: transliterated to ASCII, lower-cased, split at
/// word boundaries, stop words dropped, stemmed; in text order with repetitions.
void tokenize_into(std::string_view text, std::vector<std::string>& tokens);

/// The tokens of a UTF-8 text (see tokenize_into).
std::vector<std::string> tokenize(std::string_view text);

}  // namespace vorn::text
