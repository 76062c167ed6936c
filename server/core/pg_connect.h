// Opening a PostgreSQL connection whose attempt gives up in bounded time:
// libpq otherwise waits without limit for a server that does not answer,
// and a start, an upload or a page request would wait with it.
#pragma once

#include <libpq-fe.h>

#include <string>

// Connects to `target` (a postgresql:// URI or key=value string). The
// attempt's bound is the target's own connect_timeout, else the
// environment's PGCONNECT_TIMEOUT, else 10 s. Never nullptr but when memory
// runs out; check PQstatus.
PGconn* connect_postgresql(const std::string& target);

// libpq's latest message on `conn` (a connection to `target`), one line,
// with the target's password taken out: libpq may quote parts of the target.
std::string libpq_error(const PGconn* conn, const std::string& target);
