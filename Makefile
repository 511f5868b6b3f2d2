# The two commands a new user needs: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
GENERATOR  := -G Ninja
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
RUN_DIR    ?= run

.PHONY: all build deps test asan tsan fuzz run bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug \
	  -DZR_SANITIZE=address,undefined -DZR_BUILD_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The integration suite (tests/) under ThreadSanitizer.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZR_SANITIZE=thread -DZR_BUILD_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target tests/all
	@cd $(TSAN_BUILD)/tests && \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan-suppressions.txt" \
	  ctest --output-on-failure -j $(JOBS)

# Every fuzz target (fuzz/) for FUZZ_SECONDS each, built with clang, libFuzzer, ASan and UBSan.
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DZR_FUZZ=ON \
	  -DZR_SANITIZE=address,undefined -DZR_BUILD_TESTS=OFF -DZR_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every benchmark in one run and one table (a few minutes); installs what only it needs.
bench:
	@bash scripts/install-deps.sh --bench
	@$(MAKE) --no-print-directory build
	@bash scripts/run-bench.sh $(BUILD)

# Lays out a working folder (the binary beside its settings, log and DB folder) and
# starts the server in the foreground.
run: build
	@if [ ! -x $(BUILD)/src/app/zirazova-redir ]; then \
	  echo "make run: the server program is not built yet (src/app has no program so far)." >&2; \
	  exit 1; \
	fi
	@mkdir -p $(RUN_DIR)/DB
	@cp $(BUILD)/src/app/zirazova-redir $(RUN_DIR)/
	@echo "Starting zirazova-redir in $(RUN_DIR)/ (settings NETIOSERVER.INI, log SERVIDOR.LOG); Ctrl-C stops it."
	@cd $(RUN_DIR) && exec ./zirazova-redir

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
