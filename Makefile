# The two commands of the README, and the steps they are made of.
BUILD ?= build
SIMDIR ?= $(CURDIR)/.sim
MESON_OPTS ?=
STAGE = $(CURDIR)/$(BUILD)/stage
FUZZ_BUILD ?= build-fuzz

.PHONY: all deps build stage test sim format bench fuzz clean

all: build

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	meson setup $(BUILD) $(MESON_OPTS)

build: deps $(BUILD)/build.ninja
	meson compile -C $(BUILD)

# The installed tree, used by the integration tests and the simulator as
# the board's file system.
stage: build
	rm -rf $(STAGE)
	meson install -C $(BUILD) --destdir $(STAGE) --no-rebuild --quiet

test: stage
	meson test -C $(BUILD) --print-errorlogs

sim: stage
	/usr/bin/python3 sim/bmcsim run $(SIMDIR)

format:
	git ls-files '*.cpp' '*.hpp' '*.h' '*.c' | xargs clang-format -i

# The fuzz targets as libFuzzer binaries (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build directory of their own, each run
# over its corpus as the tests do; scripts/run-fuzzers runs them longer.
fuzz:
	scripts/install-deps --fuzz
	[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang CXX=clang++ meson setup $(FUZZ_BUILD) \
	    -Dfuzz=true -Dsanitize=true -Db_lundef=false -Dbench=false
	meson compile -C $(FUZZ_BUILD) fuzz
	meson test -C $(FUZZ_BUILD) --no-rebuild --suite fuzz --print-errorlogs

bench: stage
	@echo "Benchmarks are in $(BUILD)/bench; see bench/README.md"

clean:
	rm -rf $(BUILD)
