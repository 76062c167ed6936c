# Front door of the build. `make run` and `make test` are all a new user
# needs; the other targets are what CI runs on top.

BUILD      ?= build
GENERATOR  := -G Ninja
CMAKE      ?= cmake
WERROR     ?= OFF
ARGS       ?=
FUZZ_SECONDS ?= 30

configure = $(CMAKE) -S . -B $(1) $(GENERATOR) -DSARVOLIN_WERROR=$(WERROR) $(2)

.PHONY: all packages test-packages configure build run test test-fast bench sanitize tsan clang fuzz ci clean

all: build

# Debian packages: the build's are installed when missing (as root) or named
# in one line; the test tools' are installed as root, or their tests skip.
packages:
	@scripts/ensure-packages build

test-packages: packages
	@scripts/ensure-packages test

configure: packages
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)

build: configure
	$(CMAKE) --build $(BUILD)

# Configure, build and run the benchmark: make run ARGS=-v. Only the
# benchmark is built, so the first run starts soon after configuring.
run: configure
	$(CMAKE) --build $(BUILD) --target sarvolin
	./$(BUILD)/sarvolin $(ARGS)

# Every test, the full end-to-end run of the benchmark included.
test: test-packages build
	cd $(BUILD) && ctest --output-on-failure -j2

# Every test but the end-to-end run (minutes): for the edit-compile loop.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j2 -LE e2e

bench: build
	./$(BUILD)/sarvolin_bench $(BENCH_ARGS)

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(call configure,build-asan,-DCMAKE_BUILD_TYPE=Debug -DSARVOLIN_SANITIZE=address$(,)undefined -DSARVOLIN_BENCH=OFF)
	$(CMAKE) --build build-asan
	cd build-asan && ctest --output-on-failure -j2 -LE e2e

# The tests of the threaded parts under ThreadSanitizer: the benchmark's
# dispatcher, the server's store (group commit, the writer's callbacks,
# SQLite's checkpoint thread), and the running server's tasks going out to
# the handlers (shared out per address) and the writer and back to the
# loops, late ones and answers made in pieces included, the figures counted
# on every thread, the request log rotated under load, and the stop's
# guard, and the kept answers shared by the handlers: a race ends the
# server at once, so that the test it serves fails.
TSAN_SERVER_TESTS := ^(HandlingDeadline|Routes|Server|Health|Serving|Stop|Metrics|RequestLog|FairShare|StreamedAnswer|CompressedAnswers|Outage)\.

tsan:
	$(call configure,build-tsan,-DCMAKE_BUILD_TYPE=Debug -DSARVOLIN_SANITIZE=thread -DSARVOLIN_BENCH=OFF)
	$(CMAKE) --build build-tsan --target test_dispatch test_server_core test_server_app sarvolin-server
	cd build-tsan && ctest --output-on-failure -j2 -L 'dispatch|server_core'
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
	  ctest --output-on-failure -j2 -L server_app -R '$(TSAN_SERVER_TESTS)'

# The unit tests built and run with clang++.
clang:
	$(call configure,build-clang,-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++)
	$(CMAKE) --build build-clang
	cd build-clang && ctest --output-on-failure -j2 -LE e2e

# libFuzzer targets (clang++), each run for FUZZ_SECONDS.
fuzz:
	$(call configure,build-fuzz,-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DSARVOLIN_FUZZ=ON -DSARVOLIN_TESTS=OFF -DSARVOLIN_BENCH=OFF)
	$(CMAKE) --build build-fuzz
	@set -e; for target in build-fuzz/fuzz_*; do \
	  echo "== $$target ($(FUZZ_SECONDS) s)"; \
	  mkdir -p build-fuzz/corpus/$$(basename $$target); \
	  $$target -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    build-fuzz/corpus/$$(basename $$target); \
	done

ci: test sanitize tsan clang fuzz

clean:
	rm -rf build build-asan build-tsan build-clang build-fuzz

# Installing.
# make install [PREFIX=/usr/local] [DESTDIR=/tmp/stage]: both programs, their
# manual pages, and the server's configuration folder and systemd unit.
# make package: the Debian packages sarvolin_*.deb and sarvolin-server_*.deb
# in $(BUILD)/ (cpack; needs dpkg-dev for the dependencies).
PREFIX ?= /usr/local

.PHONY: install package

install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD) --prefix "$(PREFIX)"

package: build
	$(CMAKE) --build $(BUILD) --target package

, := ,

# --- Your own results server -------------------------------------------------
# `make serve` builds sarvolin-server and runs it on LISTEN, by default
# 127.0.0.1:PORT (443 needs root or CAP_NET_BIND_SERVICE; `make serve
# PORT=8443` does not; `make serve LISTEN=0.0.0.0:443` opens it to the
# network) with an SQLite database and a development CA made in the build
# folder on first start.
# `make run-local` builds the benchmark pointed at https://localhost (the
# client always uses port 443, so `make serve` must be running on 443) and
# runs it trusting that CA. `make bench-server` measures the server.
PORT        ?= 443
LISTEN      ?= 127.0.0.1:$(PORT)
LOCAL_BUILD ?= build-local
SERVER_ARGS ?=

.PHONY: serve serve-http run-local bench-server bench-scale audit

serve: configure
	$(CMAKE) --build $(BUILD) --target sarvolin-server sarvolin-seed
	./$(BUILD)/sarvolin-server --listen $(LISTEN) --database $(BUILD)/results.db \
	  --dev-tls $(BUILD)/dev-tls $(SERVER_ARGS)

# `make serve-http` serves the same database as plain HTTP on the loopback
# address, HTTP_PORT, for a browser that does not trust the development CA;
# it can run beside `make serve`, which still takes the benchmark's uploads.
HTTP_PORT ?= 8080

serve-http: configure
	$(CMAKE) --build $(BUILD) --target sarvolin-server sarvolin-seed
	./$(BUILD)/sarvolin-server --plain-http --listen 127.0.0.1:$(HTTP_PORT) \
	  --database $(BUILD)/results.db $(SERVER_ARGS)

run-local:
	@test -f $(BUILD)/dev-tls/ca.pem || { echo "run-local: no $(BUILD)/dev-tls/ca.pem yet: start 'make serve' (port 443, as root) first"; exit 1; }
	@echo "run-local: uploads go to https://localhost:443 - 'make serve' must be running there"
	$(call configure,$(LOCAL_BUILD),-DCMAKE_BUILD_TYPE=Release -DSARVOLIN_SUBMISSION_URL=https://localhost -DSARVOLIN_SERVER=OFF -DSARVOLIN_TESTS=OFF -DSARVOLIN_BENCH=OFF)
	$(CMAKE) --build $(LOCAL_BUILD) --target sarvolin
	SSL_CERT_FILE=$(abspath $(BUILD))/dev-tls/ca.pem ./$(LOCAL_BUILD)/sarvolin $(ARGS)

bench-server: configure
	$(CMAKE) --build $(BUILD) --target sarvolin-server-bench sarvolin-server-pages-bench
	./$(BUILD)/sarvolin-server-bench $(BENCH_ARGS)
	./$(BUILD)/sarvolin-server-pages-bench $(PAGES_BENCH_ARGS)
# The server at scale beside nginx serving its answers, on a database it
# seeds (see the header of bench/server/scale_bench.cpp for the options):
# make bench-scale SCALE_ARGS="--backend postgresql --count 1000000"
SCALE_ARGS ?=

bench-scale: configure
	$(CMAKE) --build $(BUILD) --target sarvolin-server-scale-bench
	./$(BUILD)/sarvolin-server-scale-bench $(SCALE_ARGS)

# The pages' audit: axe-core at 320, 390 and 1280 px and Lighthouse's
# scores (mobile and desktop) on a site of one result, the browser test's
# small site and one of AUDIT_COUNT seeded results. AUDIT_ARGS=--no-lighthouse
# for axe alone.
AUDIT_COUNT ?= 100000
AUDIT_ARGS  ?=

audit: test-packages configure
	$(CMAKE) --build $(BUILD) --target sarvolin-server sarvolin-seed
	/usr/bin/python3 bench/server/pages_audit.py --seed $(BUILD)/sarvolin-seed \
	  --server $(BUILD)/sarvolin-server --work $(BUILD)/node-packages \
	  --count $(AUDIT_COUNT) $(AUDIT_ARGS)
# --- end of the results server's targets -------------------------------------
