# Two set-up commands: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
ARGS ?=
JOBS ?= 2

.PHONY: deps configure build run test test-sanitize bench fuzz fuzz-live clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/server/zelk_quarvel_server $(ARGS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan), then under
# ThreadSanitizer (build-tsan; TSAN_TESTS narrows it to a ctest name pattern). Builds wait on
# ZQ_BUILD_LOCK, shared with the other developers on this machine.
ZQ_BUILD_LOCK ?= /tmp/zq-build.lock
SANITIZE_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
TSAN_TESTS ?= .
test-sanitize: deps
	@if [ ! -f build-asan/build.ninja ]; then \
	  cmake -S . -B build-asan -G Ninja $(SANITIZE_FLAGS) -DZQ_SANITIZE=ON; \
	fi
	@flock $(ZQ_BUILD_LOCK) cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	@if [ ! -f build-tsan/build.ninja ]; then \
	  cmake -S . -B build-tsan -G Ninja $(SANITIZE_FLAGS) -DZQ_TSAN=ON; \
	fi
	@flock $(ZQ_BUILD_LOCK) cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

bench: deps
	@bash scripts/bench.sh

fuzz: deps
	@bash scripts/fuzz.sh

# Random requests from three clients against the running server built with AddressSanitizer + UBSan.
fuzz-live: deps
	@bash scripts/live-fuzz.sh

clean:
	rm -rf $(BUILD_DIR)
