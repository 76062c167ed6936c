#include "pg_connect.h"

#include <cstdlib>

#include "db_target.h"
#include "log.h"

namespace {

constexpr const char* kDefaultConnectTimeoutSeconds = "10";

}  // namespace

PGconn* connect_postgresql(const std::string& target) {
  const char* from_environment = std::getenv("PGCONNECT_TIMEOUT");
  const char* timeout = from_environment != nullptr && from_environment[0] != '\0'
                            ? from_environment
                            : kDefaultConnectTimeoutSeconds;
  // Keywords before the expanded dbname are overridden by the target's own.
  const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {timeout, target.c_str(), nullptr};
  return PQconnectdbParams(keywords, values, 1);
}

std::string libpq_error(const PGconn* conn, const std::string& target) {
  return hide_password(one_line(conn != nullptr ? PQerrorMessage(conn) : "out of memory"), target);
}
