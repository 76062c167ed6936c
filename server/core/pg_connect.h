// Opening a PostgreSQL connection whose every wait has a bound: libpq
// otherwise waits without limit for a server that does not answer, and a
// start, an upload or a page request would wait with it. The bounds of
// every connection this program opens are set here and nowhere else.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>

// How long a connection attempt may take, unless the target's own
// connect_timeout or the environment's PGCONNECT_TIMEOUT says otherwise:
// libpq's least (it rounds 1 up to 2).
inline constexpr int kConnectTimeoutSeconds = 2;
// The server cancels a statement of a serving session after this long
// (statement_timeout), and aborts one whose client has gone within a
// check interval (client_connection_check_interval), so that a statement
// given up on here does not run on there. The migrations and the seed
// tool's loads lift it for their own transactions.
inline constexpr int kStatementTimeoutMs = 4000;
inline constexpr int kClientCheckIntervalMs = 1000;
// The link itself: a peer that stops acknowledging what was sent is given
// up after the user timeout, an idle one is probed after kKeepaliveIdle
// seconds, every kKeepaliveInterval seconds, kKeepaliveCount times.
inline constexpr int kTcpUserTimeoutMs = 4000;
inline constexpr int kKeepaliveIdleSeconds = 5;
inline constexpr int kKeepaliveIntervalSeconds = 1;
inline constexpr int kKeepaliveCount = 3;

// How long this side waits for the answers of one store call on a
// connection (the writer's batch, a pooled read or removal): past it, the
// connection is closed, which ends the statement on the server too. A
// little more than the statement timeout, so that a statement the server
// cancelled is told with the server's own words.
inline constexpr auto kCallBudget = std::chrono::milliseconds(kStatementTimeoutMs + 1000);
// After a COMMIT whose reply was lost: the bound of the fresh connection's
// look at what the database holds (its connect attempt aside).
inline constexpr auto kCheckBudget = std::chrono::milliseconds(2000);

// Connects to `target` (a postgresql:// URI or key=value string) with the
// bounds above. Never nullptr but when memory runs out; check PQstatus.
PGconn* connect_postgresql(const std::string& target);

// libpq's latest message on `conn` (a connection to `target`), one line,
// with the target's password taken out: libpq may quote parts of the target.
std::string libpq_error(const PGconn* conn, const std::string& target);
