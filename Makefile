# The two commands of the README: `make run` and `make test`.
# Each first installs whatever Debian packages are missing.
ASAN_DIR   := build/asan
REL_DIR    := build/release
TSAN_DIR   := build/tsan
FUZZ_DIR   := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_ONLY  ?=
JOBS       ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all setup build test tsan fuzz run bench attacks faults install deb deb-test clean

all: build

setup:
	@bash scripts/setup.sh

$(ASAN_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQLM_SANITIZE=ON

$(REL_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)

test: setup $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The core's and the service's unit and integration tests under the thread
# sanitizer (no desktop program: GTK's own threads are not ours to check).
$(TSAN_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQLM_TSAN=ON -DQLM_BUILD_GUI=OFF

# tests/tsan.supp names the uninstrumented GLib family, whose own locks the
# sanitizer cannot see. TlsAccountTest is left out: there GIO makes a GnuTLS
# session on the test's thread and handshakes it on a GLib worker, handed
# over through GLib's task queue, which no suppression can scope to GIO alone.
tsan: setup $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|integration' -E '^TlsAccountTest' $(CTEST_ARGS)

# Every parser of outside bytes under libFuzzer (clang, address and
# undefined-behaviour sanitizers), FUZZ_SECONDS each (default 60);
# FUZZ_ONLY="mux msg" runs only those. `make test` replays the corpora.
$(FUZZ_DIR)/build.ninja: CMakeLists.txt
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQLM_FUZZ=ON \
	  -DQLM_BUILD_GUI=OFF

fuzz: setup $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target qlm_fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_ONLY="$(FUZZ_ONLY)" bash scripts/fuzz.sh $(FUZZ_DIR)

run: build
	bash scripts/run.sh $(REL_DIR)

bench: build
	bash bench/run.sh $(REL_DIR)

# Hostile input at full size against a running qlm and service (figures, no pass/fail).
attacks: build
	bash bench/attacks.sh $(REL_DIR)

# The fault campaign (root; not part of `make test`): three qlm computers in
# network namespaces under random edits and injected faults, every round
# checked against a ledger of every version written. FAULT_ROUNDS rounds of
# FAULT_FAULTS faults each; FAULT_SEED repeats a campaign; FAULT_ARGS passes
# more options to tests/faults/campaign.py (--until S, --files N, --kinds ...).
FAULT_ROUNDS ?= 25
FAULT_FAULTS ?= 45
FAULT_SEED   ?=
FAULT_ARGS   ?=
faults: build
	bash tests/faults/campaign.sh $(REL_DIR) --rounds $(FAULT_ROUNDS) --faults $(FAULT_FAULTS) \
	  $(if $(FAULT_SEED),--seed $(FAULT_SEED),) $(FAULT_ARGS)

install: build
	cmake --install $(REL_DIR) $(if $(PREFIX),--prefix $(PREFIX),)

# Debian packages quillmoor and quillmoor-service in build/deb/ (built in a
# copy of the tree, checked with lintian).
deb: setup
	JOBS=$(JOBS) bash scripts/deb.sh $(CURDIR)/build/deb

# Installs them with apt, runs the installed programs and units, purges
# them and checks what is left (root; several minutes, so not in `make test`).
deb-test: deb
	bash tests/deb/deb_test.sh build/deb || [ $$? -eq 77 ]

clean:
	rm -rf build
