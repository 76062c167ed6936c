// Result ids in text: 13 characters of Crockford base 32 (0-9, a-z without
// i, l, o, u), lower case, for a random 64-bit id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

std::string id_text(uint64_t id);
// False for anything but the 13-character form of some id.
bool parse_id_text(std::string_view text, uint64_t* id);
