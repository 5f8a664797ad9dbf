# The two commands an operator needs:
#   make run    build, then start the relay on config/lumbraserver.ini
#   make test   build, then run every test, plainly and under the sanitizers
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD := build
SANITIZE_BUILD := build-sanitize

.PHONY: run test build build-sanitize deps bench clean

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

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
