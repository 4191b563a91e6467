# Two entry points for people: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
# WERROR=ON makes every compiler warning an error in $(BUILD_DIR) (.ci/run sets it; the
# sanitizer build leaves it off, since g++ warns falsely under -fsanitize).
WERROR ?= OFF
JOBS ?= $(shell nproc)

.PHONY: all setup system-packages frontend-packages frontend configure build run package lint format test test-unit test-sanitize fuzz clean

all: build

setup: system-packages frontend-packages

system-packages:
	@scripts/install-system-packages

# npm ci only when the lock file changed since the last install.
frontend-packages: frontend/node_modules/.installed

frontend/node_modules/.installed: frontend/package-lock.json frontend/package.json
	cd frontend && npm ci --no-audit --no-fund
	@touch $@

frontend: frontend-packages
	cd frontend && npm run --silent build

configure: setup
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then cmake -S . -B $(BUILD_DIR) -DVIDMORA_WERROR=$(WERROR) $(CMAKE_FLAGS); fi

build: setup frontend configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "Vidmora needs a desktop session (no DISPLAY or WAYLAND_DISPLAY is set)."; exit 1; fi
	./$(BUILD_DIR)/vidmora

# build/vidmora_<version>_<arch>.deb from this tree's programs (stripped on the way in).
package: build
	cmake --build $(BUILD_DIR) --target package

# clang-format, clang-tidy (over the configured build's compile commands) and ESLint; a
# file clang-tidy passed is not checked again until it or a header changes.
lint: build
	scripts/lint $(BUILD_DIR)

# Rewrites the C++ files in the written format and applies ESLint's fixes.
format: frontend-packages
	scripts/lint $(BUILD_DIR) --fix

# The style checks, every test, then the units' tests again under AddressSanitizer and UBSan.
test: lint
	$(MAKE) test-unit test-sanitize

test-unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

SANITIZE_DIR ?= build-sanitize
test-sanitize: setup frontend
	@if [ ! -f $(SANITIZE_DIR)/CMakeCache.txt ]; then \
	  cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DVIDMORA_SANITIZE=ON -DVIDMORA_WHOLE_SYSTEM_TESTS=OFF; fi
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS)

# libFuzzer on the parsers and one whole connection, FUZZ_SECONDS per target (clang 16).
# `make test` only replays the committed seeds of tests/fuzz/corpus.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz:
	@scripts/install-system-packages fuzz
	@if [ ! -f $(FUZZ_DIR)/CMakeCache.txt ]; then \
	  CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -DVIDMORA_FUZZ=ON -DBUILD_TESTING=OFF \
	    -DVIDMORA_UNITS="base;converter;server" -DCMAKE_BUILD_TYPE=RelWithDebInfo; fi
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) frontend/dist
