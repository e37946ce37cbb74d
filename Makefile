# Two commands do all the set-up on a fresh Debian 12 machine:
#   make run    install what the application needs, build it (no tests), start it
#   make test   install what is missing, build, run every test
# make package builds the Debian package from the application's build; make release every download.
BUILD_DIR ?= build
APP_DIR ?= build-app
ASAN_DIR ?= build-asan
QT6_DIR ?= build-qt6
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test test-sanitize test-qt6 test-windows package-windows release demo fuzz deps build app package clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The application alone, in a build of its own with the tests off.
app:
	scripts/install-deps --app
	cmake -S . -B $(APP_DIR) -DMERRIDEX_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(APP_DIR) -j $(JOBS) --target merridex-updater

run: app
	$(APP_DIR)/app/merridex-updater

# The Debian package, from the application's build with Debian's hardening flags:
# $(APP_DIR)/merridex-updater_<version>_<arch>.deb. Its dates are the last commit's
# (scripts/source-date-epoch), so that the same source gives the same package: the build and the
# packing run in one shell, which exports the date to both (make runs each line of a recipe in a
# shell of its own).
package:
	scripts/install-deps --app --package
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all SOURCE_DATE_EPOCH=$$(scripts/source-date-epoch) && \
	cmake -S . -B $(APP_DIR) -DMERRIDEX_BUILD_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" $(CMAKE_FLAGS) && \
	cmake --build $(APP_DIR) -j $(JOBS) --target package

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(ASAN_DIR) -DMERRIDEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DMERRIDEX_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

# The application and its GUI tests built on Qt 6 (the engine's tests do not depend on Qt).
test-qt6:
	scripts/install-deps --qt6
	cmake -S . -B $(QT6_DIR) -DMERRIDEX_QT_MAJOR=6 -DMERRIDEX_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(QT6_DIR) -j $(JOBS) --target merridex-updater tst_mainwindow tst_endtoend tst_scaling
	cd $(QT6_DIR) && ctest --output-on-failure -j $(JOBS) -R '^app_'

# The engine, the application and their tests cross-built for Windows (MinGW-w64, Qt built
# here once: scripts/build-qt-windows) and the tests run under Wine.
test-windows:
	scripts/test-windows

# The Windows program as a zip and as an installer:
# build-windows/merridex-updater-<version>-win64.zip and ...-win64-setup.exe
package-windows:
	scripts/package-windows

# Every download of a release and their checksums, in build-release/: the Debian package, the
# Windows zip and installer (signed when MERRIDEX_SIGN_PKCS12 names a certificate), SHA256SUMS.
release:
	scripts/release

demo:
	scripts/demo

fuzz:
	scripts/install-deps --fuzz
	scripts/run-fuzzers $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(APP_DIR) $(QT6_DIR) build-fuzz build-windows build-release
