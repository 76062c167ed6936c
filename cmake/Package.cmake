# Debian packages, one per install component (Install.cmake): `make package`
# or `cpack` in the build folder gives sarvolin_<version>_<arch>.deb and,
# when the build has the server, sarvolin-server_<version>_<arch>.deb.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sarvolin)
set(CPACK_PACKAGE_VENDOR "The sarvolin developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The sarvolin developers <maintainers@sarvolin.example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

# The packages install below /usr, and the server's configuration into
# /etc: the install script places it by the prefix it is given, so cpack
# installs with DESTDIR and the prefix /usr, as a packager would.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL benchmark)
if(SV_HAVE_SERVER_PROGRAM)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()

# The Debian revision: 1 for the first package of each upstream version.
# packaging/changelog's newest entry names the same <version>-<revision>.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE sarvolin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_BENCHMARK_PACKAGE_NAME sarvolin)
set(CPACK_DEBIAN_BENCHMARK_PACKAGE_SECTION utils)
# The upload verifies the server against the system's trust store.
set(CPACK_DEBIAN_BENCHMARK_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_BENCHMARK_DESCRIPTION "multi-core CPU benchmark for x86-64
sarvolin measures nine fixed workloads (integer and floating-point
arithmetic, a prime sieve, packed SSE2 arithmetic, LZ77 match finding,
ChaCha20, a gravity simulation, heapsort and a pointer chase), each on all
logical processors and on one thread, on input data that is the same on
every machine. It prints a score per workload and two composite scores, and
can upload the result over verified HTTPS.")
# A build whose uploads go elsewhere than the default must not pass for the
# default package: its description says where they go.
if(NOT SARVOLIN_SUBMISSION_URL STREQUAL SARVOLIN_DEFAULT_SUBMISSION_URL)
  string(APPEND CPACK_DEBIAN_BENCHMARK_DESCRIPTION "
.
This build uploads results to ${SARVOLIN_SUBMISSION_URL}.")
endif()

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME sarvolin-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "sqlite3, postgresql-client")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "results server for the sarvolin CPU benchmark
sarvolin-server accepts the results that sarvolin uploads over HTTPS,
checks and stores them in SQLite or PostgreSQL, and shows them as web pages
and as JSON. Client addresses are kept only as keyed hashes, for a limited
time. Includes a hardened systemd service.")

# /etc/sarvolin-server/options is the administrator's: dpkg keeps their
# changes across upgrades.
if(SV_HAVE_SERVER_PROGRAM)
  file(WRITE ${SV_PACKAGING_BINARY}/control/conffiles "/etc/sarvolin-server/options\n")
  set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${SV_PACKAGING_BINARY}/control/conffiles)
endif()

include(CPack)
