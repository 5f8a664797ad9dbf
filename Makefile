# The two commands an operator needs:
#   make run    build, then start the relay on config/lumbraserver.ini
#   make test   build, then run every test, plainly and under the sanitizers
#   make fuzz   build the fuzz targets with clang, run each FUZZ_SECONDS (30)
#   make windows       cross-build lumbraserver.exe and its tests for Windows
#   make windows-test  run those under Wine, and the .exe against Linux peers
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD := build
SANITIZE_BUILD := build-sanitize
WIN_BUILD := build-win
FUZZ_SECONDS ?= 30

.PHONY: run test build build-sanitize deps bench clean fuzz windows windows-test

deps:
	@tools/ensure-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DLUMBRA_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)

run: build
	cd config && exec ../$(BUILD)/lumbraserver

test: build build-sanitize
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

# Fails on any finding; a longer run: make fuzz FUZZ_SECONDS=600
fuzz: deps
	@JOBS=$(JOBS) fuzz/run-fuzzers.sh $(FUZZ_SECONDS)

# See docs/windows.md.
windows:
	@tools/ensure-deps.sh windows
	@cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
		-DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS)

windows-test: windows build
	@JOBS=$(JOBS) tools/wine-test.sh $(WIN_BUILD) $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(WIN_BUILD)
