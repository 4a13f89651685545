# For those who have make. The front door itself is ./run.sh and ./test.sh,
# which need nothing but bash and apt. Each target installs what is missing,
# configures, builds and runs. Presets live in CMakePresets.json.
# A bare `make` lists the targets (the lines marked ##) and does nothing else.

.DEFAULT_GOAL := help
.PHONY: help deps run test test-asan test-tsan soak valgrind fuzz android aar bench bench-smoke lint clean

help:
	@echo "make TARGET, one of:"
	@awk -F ':.*## ' '/^[a-z-]+:.*## / { printf "  %-12s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

deps: ## install what every job needs (scripts/install-deps)
	@bash scripts/install-deps

build-%: deps
	@bash scripts/build $*

run: ## the main job: a sample cache, or a real one read only (DIR=/path/to/cache)
	@./run.sh $(DIR)

test: ## the whole test suite (./test.sh)
	@./test.sh

test-asan: build-asan ## the suite under AddressSanitizer and UndefinedBehaviorSanitizer
	ctest --preset asan

test-tsan: build-tsan ## the threaded tests under ThreadSanitizer
	ctest --preset tsan

# SOAK_CACHES (20000) random caches from SOAK_SEED (by default the clock's
# seconds, so that each soak meets new caches; a failure names its seed)
SOAK_CACHES ?= 20000
SOAK_SEED ?= $(shell date +%s)
soak: build-default ## the tool's dry run held against its purge on SOAK_CACHES (20000) random caches
	QELM_DIFFERENTIAL_CACHES=$(SOAK_CACHES) QELM_DIFFERENTIAL_SEED=$(SOAK_SEED) \
	  build/default/tests/test_tool --gtest_filter=ToolDifferential.DryRunIsThePurge

valgrind: build-default ## every test binary under valgrind's memcheck
	bash scripts/valgrind build/default

FUZZ_SECONDS ?= 60
fuzz: deps ## each libFuzzer target for FUZZ_SECONDS (60) from its corpus
	bash scripts/fuzz $(FUZZ_SECONDS)

# ANDROID_NDK_HOME, else the NDK stand-in from ../shared
android: deps ## the four Android ABIs: each ABI's preset and a Gradle-style build, each checked
	bash scripts/android

aar: deps ## the AAR an app consumes (every Android ABI) and its Maven repository under build/maven
	bash scripts/aar

bench: ## the benchmarks, with their report
	bash scripts/bench

bench-smoke: ## every benchmark briefly (they run; no timing is judged)
	bash scripts/bench --smoke

# PART=format, shell or tidy runs one part (scripts/lint); not LINT, which
# GNU make predefines as "lint"
lint: ## clang-format, shellcheck and clang-tidy over the tree; changes nothing
	@bash scripts/install-deps lint
	@bash scripts/lint $(PART)

clean: ## remove every build tree
	rm -rf build
