# The two commands of the README, and the steps they are made of
# (`make help` lists them).
BUILD ?= build
SIMDIR ?= $(CURDIR)/.sim
MESON_OPTS ?=
STAGE = $(CURDIR)/$(BUILD)/stage
FUZZ_BUILD ?= build-fuzz
FORMATTED = git ls-files '*.cpp' '*.hpp' '*.h' '*.c'
# How many compiles and tests run at once: the machine's cores unless
# JOBS=N says otherwise (ninja would run cores + 2, meson one test per core).
# The integration tests' shares (tests/integration/meson.build) spend most
# of their time waiting on the board's timers, so they run beside JOBS other
# tests rather than taking their places.
JOBS ?= $(shell nproc)
INTEGRATION_SHARES = 5
# The clang build with libFuzzer's instrumentation, AddressSanitizer,
# UndefinedBehaviorSanitizer and the libraries' assertions, warnings as
# errors (`make fuzz`; CI runs the whole suite in it). Unoptimised, with
# line tables for the sanitizers' reports: it compiles in a fraction of the
# time the optimised one takes. Only the simulated hardware, which the CPLD
# tests drive millions of times, is optimised in it (platform/meson.build),
# and the tests' own sources carry no coverage counters (meson.build).
FUZZ_OPTS = -Dfuzz=true -Db_sanitize=address,undefined -Db_ndebug=false -Db_lundef=false \
	-Dwerror=true -Doptimization=0 -Ddebug=false \
	"-Dcpp_args=-fsanitize=fuzzer-no-link -gline-tables-only" \
	"-Dc_args=-fsanitize=fuzzer-no-link -gline-tables-only"

.PHONY: all help deps configure build build-board stage stage-board test sim format format-check \
	bench fuzz clean

all: build

help: ## this list
	@awk -F ':.*## ' '/^[a-z-]+:.*## / { printf "  make %-13s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)
	@echo "Variables: BUILD=DIR (build), MESON_OPTS=\"-D...\" (applied to a new or existing build),"
	@echo "  JOBS=N: N compiles, and N tests beside the integration shares, at once (default: the"
	@echo "  cores this process may use, so 'taskset -c 0-1 make test' holds it all to two cores)"

deps: ## install the Debian packages the build, the tests and the simulator need
	scripts/install-deps

# A new build directory is set up with MESON_OPTS; to one that exists, the
# options given are applied (meson reconfigures it on the next build).
configure: deps ## set up the build directory with MESON_OPTS, or apply MESON_OPTS to it
ifeq ($(strip $(MESON_OPTS)),)
	[ -f $(BUILD)/build.ninja ] || meson setup $(BUILD)
else
	if [ -f $(BUILD)/build.ninja ]; then meson configure $(BUILD) $(MESON_OPTS); \
	else meson setup $(BUILD) $(MESON_OPTS); fi
endif

build: configure ## build everything: programs, libraries, tests, benchmarks, fuzz targets
	meson compile -C $(BUILD) -j $(JOBS)

# Only the targets that `meson install` puts on the board: no tests,
# benchmarks or fuzz targets.
build-board: configure ## build only what the simulated board runs
	ninja -C $(BUILD) -j $(JOBS) $$(scripts/board-targets $(BUILD))

# The installed tree, used by the integration tests and the simulator as
# the board's file system.
stage: build ## build everything, then install it into build/stage (the board root's tree)
	rm -rf $(STAGE)
	meson install -C $(BUILD) --destdir $(STAGE) --no-rebuild --quiet

stage-board: build-board ## build only what the board runs, then install it into build/stage (make sim uses it)
	rm -rf $(STAGE)
	meson install -C $(BUILD) --destdir $(STAGE) --no-rebuild --quiet

# tests/integration/progress.py prints how far each integration share has
# come while they run.
test: stage ## build everything and run every test (units, integration, fuzz corpora)
	/usr/bin/python3 tests/integration/progress.py $(BUILD) meson test -C $(BUILD) --print-errorlogs \
	    --num-processes $$(($(JOBS) + $(INTEGRATION_SHARES)))

sim: stage-board ## build what the board runs, start the simulated board in .sim and show it
	/usr/bin/python3 sim/bmcsim run $(SIMDIR)

format: ## clang-format every C and C++ file in place
	$(FORMATTED) | xargs clang-format -i

format-check: ## fail when a C or C++ file is not as clang-format has it (CI runs it)
	$(FORMATTED) | xargs clang-format --dry-run --Werror

bench: build ## build the benchmarks and list them (each is run by hand, see bench/README.md)
	@echo "The benchmarks are run by hand, each as bench/README.md says:"
	@find $(BUILD)/bench -type f -perm -u+x ! -name '*.so*' ! -path '*.p/*' | sort | sed 's/^/  /'

# The fuzz targets as libFuzzer binaries in the clang build (FUZZ_OPTS),
# each run over its corpus as the tests do; scripts/run-fuzzers runs them
# longer. `make test BUILD=build-fuzz CC=clang CXX=clang++
# MESON_OPTS="$(FUZZ_OPTS)"` runs the whole suite in that build (CI does).
fuzz: ## build the fuzz targets with libFuzzer (clang) in build-fuzz and run each over its corpus
	scripts/install-deps --fuzz
	[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang CXX=clang++ meson setup $(FUZZ_BUILD) $(FUZZ_OPTS)
	meson compile -C $(FUZZ_BUILD) -j $(JOBS) fuzz
	meson test -C $(FUZZ_BUILD) --no-rebuild --suite fuzz --print-errorlogs --num-processes $(JOBS)

clean: ## bring .sim down, then remove it and the build directories
	-[ ! -d $(SIMDIR) ] || /usr/bin/python3 sim/bmcsim down $(SIMDIR)
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SIMDIR)
