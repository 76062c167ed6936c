// JSON written by the API: texts as valid UTF-8 whatever bytes were stored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "submission.h"

// One stored result as the API shows it.
std::string result_json(const StoredResult& result);

// A page of results, newest first; `next_cursor` empty on the last page.
std::string result_list_json(const std::vector<StoredResult>& results,
                             const std::string& next_cursor);
