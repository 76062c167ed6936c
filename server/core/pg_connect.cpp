/*
 * Builds every connection's time bounds into libpq parameters and turns libpq's failures into
 * one-line messages with the target's password hidden.
 */
#include "pg_connect.h"

#include <cstdlib>

#include "db_target.h"
#include "log.h"

namespace {

// Bare numbers count as milliseconds here: "-c statement_timeout=4000 -c
// client_connection_check_interval=1000".
std::string session_options() {
  return "-c statement_timeout=" + std::to_string(kStatementTimeoutMs) +
         " -c client_connection_check_interval=" + std::to_string(kClientCheckIntervalMs);
}

}  // namespace

PGconn* connect_postgresql(const std::string& target) {
  // A connect_timeout keyword beats libpq's own reading of this variable, so it is read here and
  // passed on; set but empty counts as unset.
  const char* from_environment = std::getenv("PGCONNECT_TIMEOUT");
  const std::string timeout = from_environment != nullptr && from_environment[0] != '\0'
                                  ? std::string(from_environment)
                                  : std::to_string(kConnectTimeoutSeconds);
  // Named strings, because the pointers in values must stay valid until PQconnectdbParams returns.
  const std::string options = session_options();
  const std::string user_timeout = std::to_string(kTcpUserTimeoutMs);
  const std::string idle = std::to_string(kKeepaliveIdleSeconds);
  const std::string interval = std::to_string(kKeepaliveIntervalSeconds);
  const std::string count = std::to_string(kKeepaliveCount);
  // Keywords before the expanded dbname are overridden by the target's own.
  const char* const keywords[] = {"connect_timeout",     "options",           "tcp_user_timeout",
                                  "keepalives",          "keepalives_idle",   "keepalives_interval",
                                  "keepalives_count",    "dbname",            nullptr};
  const char* const values[] = {timeout.c_str(),  options.c_str(),  user_timeout.c_str(),
                                "1",              idle.c_str(),     interval.c_str(),
                                count.c_str(),    target.c_str(),   nullptr};
  return PQconnectdbParams(keywords, values, 1);
}

// A null conn is what PQconnectdbParams returns when memory runs out.
std::string libpq_error(const PGconn* conn, const std::string& target) {
  return hide_password(one_line(conn != nullptr ? PQerrorMessage(conn) : "out of memory"), target);
}
