# For those who have make. The front door itself is ./run.sh and ./test.sh,
# which need nothing but bash and apt. Each target installs what is missing,
# configures, builds and runs. Presets live in CMakePresets.json.

.PHONY: deps run test test-asan test-tsan valgrind fuzz bench bench-smoke clean

deps:
	@bash scripts/install-deps

build-%: deps
	@bash scripts/build $*

# make run [DIR=/path/to/cache]: a sample cache, or a real one (read only)
run:
	@./run.sh $(DIR)

test:
	@./test.sh

test-asan: build-asan
	ctest --preset asan

test-tsan: build-tsan
	ctest --preset tsan

valgrind: build-default
	bash scripts/valgrind build/default

FUZZ_SECONDS ?= 60
fuzz: deps
	bash scripts/fuzz $(FUZZ_SECONDS)

# The four Android ABIs: each ABI's preset and a Gradle-style build, each checked
# (ANDROID_NDK_HOME, else the NDK stand-in from ../shared)
.PHONY: android
android: deps
	bash scripts/android

# The AAR an app consumes, every Android ABI, its Maven repository under
# build/maven, checked by scripts/check-aar
.PHONY: aar
aar: deps
	bash scripts/aar

bench:
	bash scripts/bench

bench-smoke:
	bash scripts/bench --smoke

clean:
	rm -rf build
