// English tokens of a text for keyword ranking.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::text {

/// Appends the tokens of a UTF-8 text to `tokens`: transliterated to ASCII, lower-cased, split at
/// word boundaries, stop words dropped, stemmed; in text order with repetitions.
void tokenize_into(std::string_view text, std::vector<std::string>& tokens);

/// Calls `on_word` with each word of a UTF-8 text, transliterated to ASCII and lower-cased, in
/// text order with repetitions: the words that tokenize_into makes its tokens of.
void for_each_word(std::string_view text, const std::function<void(std::string_view)>& on_word);

/// The token that tokenize_into makes of a word given by for_each_word: its stem, or none for a
/// stop word. The view is valid until the next call on the same thread.
std::optional<std::string_view> word_token(std::string_view word);

/// The tokens of a UTF-8 text (see tokenize_into).
std::vector<std::string> tokenize(std::string_view text);

}  // namespace vorn::text
