# The two commands of the README: `make run` and `make test`.
# Each first installs whatever Debian packages are missing.
ASAN_DIR   := build/asan
REL_DIR    := build/release
JOBS       ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all setup build test run bench attacks install clean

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

run: build
	bash scripts/run.sh $(REL_DIR)

bench: build
	bash bench/run.sh $(REL_DIR)

# Hostile input at full size against a running qlm and service (figures, no pass/fail).
attacks: build
	bash bench/attacks.sh $(REL_DIR)

install: build
	cmake --install $(REL_DIR) $(if $(PREFIX),--prefix $(PREFIX),)

clean:
	rm -rf build
