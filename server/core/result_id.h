// New results' ids: the arrival time in milliseconds in the high bits and
// random bits below it, so that the results table's key and every index
// ending in the id take new rows at one place (the right edge of the time
// they arrive in) instead of all over the tree. 42 bits of milliseconds
// last until 2109; the top bit stays clear, so an id is a positive signed
// 64-bit value and orders in the database as it does here. Random bits
// keep two writers (two server processes on one database) from choosing
// the same ids in step; the store still gives a new id to a row whose id
// is taken, so that no upload fails on a collision. The text form is the
// same 13 characters (id_text.h), and older random ids stay valid.
#pragma once

#include <cstdint>

inline constexpr int kIdRandomBits = 21;

// The id of a result received at `received_ms` (clamped to the 42 bits),
// its low bits from `random`.
uint64_t time_ordered_id(int64_t received_ms, uint64_t random);
// The arrival time an id made here carries.
int64_t id_arrival_ms(uint64_t id);
