# The two commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build/release
JOBS ?= $(shell nproc)

.PHONY: run test test-unit format-check build deps test-deps clean deb

deps:
	@scripts/install-deps build

test-deps:
	@scripts/install-deps test
	@cd tests/browser && for p in playwright-core @redocly/cli ajv ajv-formats yaml; do \
	  [ -d node_modules/$$p ] || { npm ci --no-audit --no-fund --loglevel=error; break; }; done

# A build folder is configured once; ninja configures it again when CMakeLists.txt, a
# source folder's files or the commit change.
build: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	MANIFEST_PATH=$${MANIFEST_PATH:-./data/manifest.json} ./$(BUILD)/manifest-agent

# Every part runs even when one before it failed; the closing line counts what each part's
# ctest log reports, a part that failed outside its tests (a broken build) counts one failure,
# and `make test` exits non-zero when the count of failures is not 0.
# TEST_PARTS picks some of them (`make test TEST_PARTS=test-unit`).
TEST_STATUS = build/test-status
TEST_PARTS ?= test-unit test-asan test-tsan test-fuzz test-tsa
test: test-deps
	@rm -rf $(TEST_STATUS) && mkdir -p $(TEST_STATUS)
	@for part in $(TEST_PARTS); do \
	  $(MAKE) --no-print-directory $$part; echo $$? >$(TEST_STATUS)/$$part; done
	@scripts/test-summary $(TEST_STATUS) $(foreach p,$(TEST_PARTS),$(p)=$(LOG_$(p)))

# The suite of the release build: unit, integration, browser, package tests; the integration
# and in-process server tests run twice, the second time on io_uring (ctest label uring).
test-unit: build
	@rm -f $(BUILD)/ctest.log
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600 -O ctest.log

# Whether src/, tests/ and bench/ are clang-formatted: the ctest test "format", which test-unit
# runs too; this runs it alone.
format-check: build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -L format

clean:
	rm -rf build

# The Debian package, built with Debian's hardening flags into build/deb (packaging/).
DEB_BUILD ?= build/deb
deb: deps
	@scripts/build-deb $(DEB_BUILD) $(JOBS)

# --- Hardening: sanitizer builds, fuzzing, soak --------------------------------------------
# `make test` runs, after the suite above: the unit and integration tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer; the concurrency, hostile-client, connection and
# in-process server tests built with ThreadSanitizer, and the integration and in-process server
# tests on io_uring (label uring); every fuzzer over its checked-in corpus,
# then for FUZZ_TEST_RUNS inputs with the fixed seed FUZZ_TEST_SEED (so that one commit always
# gives the same result); the clang build that checks the lock annotations (test-tsa, below); then one line with the
# total of all five (scripts/test-summary).
# `make fuzz` explores: each fuzzer for FUZZ_SECONDS with a random seed, keeping what fails
# in build/fuzz/fuzz-work/<target>/findings (tests/fuzz/run-fuzzer); `make soak` is a load
# run of SOAK_SECONDS outside the tests (bench/README.md).
ASAN_BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
FUZZ_BUILD ?= build/fuzz
FUZZ_CXX ?= clang++-19
FUZZ_SECONDS ?= 60
FUZZ_TEST_RUNS ?= 10000
FUZZ_TEST_SEED ?= 1
SOAK_SECONDS ?= 60
# Any report ends the process that made it, with its stack.
SANITIZER_ENV = UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
LOG_test-unit = $(BUILD)/ctest.log
LOG_test-asan = $(ASAN_BUILD)/ctest.log
LOG_test-tsan = $(TSAN_BUILD)/ctest.log
LOG_test-fuzz = $(FUZZ_BUILD)/ctest.log
LOG_test-tsa = $(TSA_BUILD)/ctest.log

.PHONY: test-hardening test-asan test-tsan test-fuzz fuzz fuzz-build soak

test-hardening: test-asan test-tsan test-fuzz

test-asan: deps
	@[ -f $(ASAN_BUILD)/build.ninja ] || cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@echo "--- unit and integration tests with AddressSanitizer and UndefinedBehaviorSanitizer"
	@rm -f $(ASAN_BUILD)/ctest.log
	@cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600 -E '^(browser|deb)$$' -O ctest.log

test-tsan: deps
	@[ -f $(TSAN_BUILD)/build.ninja ] || cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests
	@echo "--- concurrency, hostile-client, connection and server tests, and those on io_uring, with ThreadSanitizer"
	@rm -f $(TSAN_BUILD)/ctest.log
	@cd $(TSAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600 -L '^(tsan|uring)$$' -O ctest.log

fuzz-build:
	@scripts/install-deps test
	@[ -f $(FUZZ_BUILD)/build.ninja ] || cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DFUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

test-fuzz: fuzz-build
	@echo "--- fuzzers: their corpus, then $(FUZZ_TEST_RUNS) inputs each with seed $(FUZZ_TEST_SEED)"
	@rm -f $(FUZZ_BUILD)/ctest.log
	@cd $(FUZZ_BUILD) && FUZZ_MODE=check FUZZ_RUNS=$(FUZZ_TEST_RUNS) FUZZ_SEED=$(FUZZ_TEST_SEED) ctest --output-on-failure --no-tests=error -j $(JOBS) -L fuzz -O ctest.log
	@cat $(FUZZ_BUILD)/fuzz-work/*/*.figures

fuzz: fuzz-build
	@cd $(FUZZ_BUILD) && FUZZ_MODE=explore FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -j $(JOBS) -L fuzz
	@cat $(FUZZ_BUILD)/fuzz-work/*/*.figures

soak: build
	@cmake --build $(BUILD) --target soak
	@./$(BUILD)/soak $(SOAK_SECONDS)
# --- End of hardening -----------------------------------------------------------------------

# --- Lock annotations: the product built with clang 19 and -Wthread-safety as errors, so that
# a member read without the lock that guards it fails the build; then the check that the
# analysis catches such a fault (tests/thread_safety). Part of `make test`.
TSA_BUILD ?= build/tsa
TSA_CXX ?= clang++-19
.PHONY: test-tsa
test-tsa:
	@scripts/install-deps test
	@[ -f $(TSA_BUILD)/build.ninja ] || cmake -S . -B $(TSA_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_COMPILER=$(TSA_CXX) -DTHREAD_SAFETY=ON >/dev/null
	@cmake --build $(TSA_BUILD) -j $(JOBS) --target manifest-agent store_etcd
	@echo "--- lock annotations, checked by clang's thread-safety analysis"
	@rm -f $(TSA_BUILD)/ctest.log
	@cd $(TSA_BUILD) && ctest --output-on-failure --no-tests=error -L thread-safety -O ctest.log
# --- End of lock annotations -----------------------------------------------------------

# --- Benchmarks (bench/README.md) ------------------------------------------------------
# Not part of `make test`. Each builds what it needs in build/bench-release (-DBENCH=ON).
# `make bench` runs every script in turn but bench/large-state (it writes about 4 GB and
# takes minutes), each stopped after BENCH_TIMEOUT seconds (the signal goes to its whole
# process group: wrk and the servers it started end with it), and goes on after one that
# failed; it fails if any did.
# `make bench-NAME` runs bench/NAME alone, bounded alike (bench-large-state too).
BENCH_SCRIPTS = latest publish micro hash monitoring signing replicas syscalls busy \
  connections signature-memory memory rollouts history
BENCH_TIMEOUT ?= 1800
BENCH_RUN = timeout -k 30 $(BENCH_TIMEOUT)
.PHONY: bench-deps bench $(addprefix bench-,$(BENCH_SCRIPTS) large-state)

bench-deps: deps
	@scripts/install-deps bench

bench: bench-deps
	@failed=""; for s in $(BENCH_SCRIPTS); do \
	  echo "--- bench/$$s"; $(BENCH_RUN) bench/$$s || failed="$$failed $$s"; done; \
	  if [ -n "$$failed" ]; then echo "failed or stopped:$$failed" >&2; exit 1; fi

$(addprefix bench-,$(BENCH_SCRIPTS) large-state): bench-%: bench-deps
	@$(BENCH_RUN) bench/$*
# --- End of benchmarks -----------------------------------------------------------------
