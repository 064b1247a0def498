# `make` builds the library and the tools; `make demo` and `make test` are the README's two
# commands, each of which does its own set-up.
BUILD ?= build
RELEASE_BUILD ?= build-release
PACKAGE_BUILD ?= build-package
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps dev-deps build release test demo install uninstall package sanitize-test tsan-test fuzz bench clean portable-test big-endian-check

# The library and the two tools, optimised, without the tests.
all: release

deps:
	@bash scripts/install-deps.sh

dev-deps:
	@bash scripts/install-deps.sh --dev

release: deps
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DVORNELLE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# Everything, tests included.
build: dev-deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: release
	bash scripts/demo.sh $(RELEASE_BUILD)

# make install [PREFIX=/usr] [DESTDIR=stage]: the plugin into <libdir>/vornelle (or the
# VORNELLE_PLUGIN_DIR given in CMAKE_FLAGS of a configured release build), the tools into
# <bindir>, the texts into <docdir>; stripped. The list of files lands in the install manifest.
install: release
	DESTDIR=$(DESTDIR) cmake --install $(RELEASE_BUILD) --strip

# Removes what the install manifest lists (paths without DESTDIR: give the same DESTDIR), then
# the directories that became empty.
uninstall:
	@test -f $(RELEASE_BUILD)/install_manifest.txt || { echo "nothing installed from $(RELEASE_BUILD)"; exit 1; }
	sed 's|^|$(DESTDIR)|' $(RELEASE_BUILD)/install_manifest.txt | xargs -d '\n' rm -f --
	sed 's|^|$(DESTDIR)|' $(RELEASE_BUILD)/install_manifest.txt | xargs -d '\n' -n1 dirname | sort -u | \
	  xargs -d '\n' rmdir --ignore-fail-on-non-empty -- 2>/dev/null || true
	rm -f $(RELEASE_BUILD)/install_manifest.txt

# A Debian package of the same installation below /usr: build-package/vornelle_<version>_<arch>.deb.
package: dev-deps
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DVORNELLE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize-test:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DVORNELLE_SANITIZE=ON"

# The same tests under ThreadSanitizer.
tsan-test:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNELLE_TSAN=ON"

# The same tests with the byte scans' portable loops, as a big-endian machine runs them.
portable-test:
	$(MAKE) test BUILD=build-portable CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNELLE_PORTABLE_BYTE_SCANS=ON"

# Every library source compiled for s390x, and the byte-reading code run there under qemu
# against this machine's build (skipped without g++-s390x-linux-gnu and qemu-user).
big-endian-check:
	JOBS=$(JOBS) bash scripts/big-endian-check.sh build-big-endian

clean:
	rm -rf build build-asan build-tsan build-fuzz build-portable build-big-endian $(RELEASE_BUILD) $(PACKAGE_BUILD)

# Every libFuzzer target for FUZZ_SECONDS each, then its regression set.
FUZZ_SECONDS ?= 60
fuzz:
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

# Builds the benchmarks, generates a benchmark library with FFmpeg and prints every figure
# beside its goal.
bench:
	bash scripts/bench.sh
