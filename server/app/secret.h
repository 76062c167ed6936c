// The key of the address hashes: read from its file, or made on first start
// (random, written 0600) so that the hashes stay comparable across restarts.
#pragma once

#include <string>

// The key, or false with `error` set (a file that cannot be made or read, or
// one too short to be a key).
bool load_or_create_secret(const std::string& path, std::string* key, std::string* error);
