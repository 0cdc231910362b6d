# The README's commands. `make check` builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; `make serve` builds a release
# and starts the server on a data directory under the build folder.
JOBS ?= $(shell nproc)
CHECK_DIR := build/check
RELEASE_DIR := build/release

.PHONY: check serve deps build-check build-release clean

deps:
	@scripts/install-deps

build-check: deps
	cmake -S . -B $(CHECK_DIR) -DCMAKE_BUILD_TYPE=Debug -DTOLVA_SANITIZE=ON
	cmake --build $(CHECK_DIR) -j $(JOBS)

check: build-check
	cd $(CHECK_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DTOLVA_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

serve: build-release
	@scripts/serve $(RELEASE_DIR)

clean:
	rm -rf build
