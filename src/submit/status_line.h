// The status line of the server's reply: its code, and whether it says
// the submission was accepted.
#pragma once

// The status code of a reply's first bytes ("HTTP/%*s %d"), 0 if none. A
// code too large for an int counts as none.
int parse_status(const char* response);

// 200 to 299: the server took the result.
bool is_success_status(int status);
