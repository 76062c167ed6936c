// Stored texts are the bytes that arrived, which need not be UTF-8. Every
// place that shows one (the model key, the API's JSON, the pages) makes it
// valid the same way: each byte that does not start a well-formed sequence
// becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `text[i]` (1 for ASCII),
// or 0 for a byte that starts none: overlong forms, surrogates and values
// past U+10FFFF included.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// `bytes` with every byte that starts no well-formed sequence replaced by
// U+FFFD.
std::string valid_utf8(std::string_view bytes);
