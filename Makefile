# The two commands of the README, and the steps they are made of
# (`make help` lists them).
BUILD ?= build
SIMDIR ?= $(CURDIR)/.sim
MESON_OPTS ?=
STAGE = $(CURDIR)/$(BUILD)/stage
FUZZ_BUILD ?= build-fuzz
SAN_BUILD ?= build-san
FORMATTED = git ls-files '*.cpp' '*.hpp' '*.h' '*.c'

.PHONY: all help deps build build-board stage stage-board test sim format format-check bench \
	fuzz clean

all: build

help: ## this list
	@awk -F ':.*## ' '/^[a-z-]+:.*## / { printf "  make %-13s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

deps: ## install the Debian packages the build, the tests and the simulator need
	scripts/install-deps

$(BUILD)/build.ninja:
	meson setup $(BUILD) $(MESON_OPTS)

build: deps $(BUILD)/build.ninja ## build everything: programs, libraries, tests, benchmarks, fuzz targets
	meson compile -C $(BUILD)

# Only the targets that `meson install` puts on the board: no tests,
# benchmarks or fuzz targets.
build-board: deps $(BUILD)/build.ninja ## build only what the simulated board runs
	ninja -C $(BUILD) $$(scripts/board-targets $(BUILD))

# The installed tree, used by the integration tests and the simulator as
# the board's file system.
stage: build ## build everything, then install it into build/stage (the board root's tree)
	rm -rf $(STAGE)
	meson install -C $(BUILD) --destdir $(STAGE) --no-rebuild --quiet

stage-board: build-board
	rm -rf $(STAGE)
	meson install -C $(BUILD) --destdir $(STAGE) --no-rebuild --quiet

# tests/integration/progress.py prints how far each integration share has
# come while they run.
test: stage ## build everything and run every test (units, integration, fuzz corpora)
	/usr/bin/python3 tests/integration/progress.py $(BUILD) meson test -C $(BUILD) --print-errorlogs

sim: stage-board ## build what the board runs, start the simulated board in .sim and show it
	/usr/bin/python3 sim/bmcsim run $(SIMDIR)

format: ## clang-format every C and C++ file in place
	$(FORMATTED) | xargs clang-format -i

format-check: ## fail when a C or C++ file is not as clang-format has it (CI runs it)
	$(FORMATTED) | xargs clang-format --dry-run --Werror

bench: build ## build the benchmarks and list them (each is run by hand, see bench/README.md)
	@echo "The benchmarks are run by hand, each as bench/README.md says:"
	@find $(BUILD)/bench -type f -perm -u+x ! -name '*.so*' ! -path '*.p/*' | sort | sed 's/^/  /'

# The fuzz targets as libFuzzer binaries (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build directory of their own, each run
# over its corpus as the tests do; scripts/run-fuzzers runs them longer.
fuzz: ## build the fuzz targets with libFuzzer (clang) in build-fuzz and run each over its corpus
	scripts/install-deps --fuzz
	[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang CXX=clang++ meson setup $(FUZZ_BUILD) \
	    -Dfuzz=true -Db_sanitize=address,undefined -Db_ndebug=false -Db_lundef=false -Dbench=false \
	    -Dcpp_args=-fsanitize=fuzzer-no-link -Dc_args=-fsanitize=fuzzer-no-link -Dwerror=true
	meson compile -C $(FUZZ_BUILD) fuzz
	meson test -C $(FUZZ_BUILD) --no-rebuild --suite fuzz --print-errorlogs

clean: ## bring .sim down, then remove it and the build directories
	-[ ! -d $(SIMDIR) ] || /usr/bin/python3 sim/bmcsim down $(SIMDIR)
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SAN_BUILD) $(SIMDIR)
