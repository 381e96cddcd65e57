# The two commands of the README, and the steps they are made of.
BUILD ?= build
SIMDIR ?= $(CURDIR)/.sim
MESON_OPTS ?=
STAGE = $(CURDIR)/$(BUILD)/stage

.PHONY: all deps build stage test sim format bench clean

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

bench: stage
	@echo "Benchmarks are in $(BUILD)/bench; see bench/README.md"

clean:
	rm -rf $(BUILD)
