// The key of the address hashes: read from its file, or made on first start
// (random, written 0600) so that the hashes stay comparable across restarts.
#pragma once

#include <string>

// The key, or false with `error` set to one line saying why: a file that
// cannot be made or read, one too short to be a key, or one that is not
// fit to hold a key (a symbolic link, anything but a regular file, a file
// that group or others may read or write). A missing file is made
// whole or not at all, so a start that reads it never sees half a key.
bool load_or_create_secret(const std::string& path, std::string* key, std::string* error);

// The key of a file that must exist already (the operator's command: a key
// made anew would match no stored hash); the same refusals otherwise.
bool load_secret(const std::string& path, std::string* key, std::string* error);
