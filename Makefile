# The two commands that do everything on a fresh Debian 12 machine:
#   make run    install what is missing, build, start Pimu
#   make test   install what is missing, build, run every test
# and a few more:
#   make bench     build the benchmarks (left out of the default build) and run them
#   make package   build the Debian package, $(BUILD)/package/pimu_<version>_<arch>.deb
#   make sanitize  build into build-sanitize with AddressSanitizer and UndefinedBehaviorSanitizer and
#                  run the headless tests there, then `make fuzz`
#   make fuzz      build the command guard's fuzz target (clang's libFuzzer) into build-fuzz-guard and
#                  run it for FUZZ_SECONDS
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache's settings are part of each compile command (CMakeLists.txt), so builds started any way share it.

SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz-guard
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run test bench package sanitize fuzz clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/pimu

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	cmake --build $(BUILD) --target pimu_benchmarks -j $(JOBS)
	@scripts/run-benchmarks $(BUILD)

# Only what the package holds is built (not the tests); cpack then installs it into a staging
# folder and makes the .deb, with the libraries' packages as Depends (dpkg-shlibdeps).
package: deps configure
	cmake --build $(BUILD) --target pimu_package_parts -j $(JOBS)
	cpack --config $(BUILD)/CPackConfig.cmake -B $(BUILD)/package

$(SANITIZE_BUILD)/build.ninja:
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DPIMU_SANITIZE=ON $(CMAKE_FLAGS)

# halt_on_error and abort_on_error make the first finding fail its test; detect_leaks reports memory
# still owned by no one when a test program ends.
sanitize: deps $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD) --target pimu_unit_tests -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize.supp \
	ctest --test-dir $(SANITIZE_BUILD) -L unit --output-on-failure -j $(JOBS) --timeout 1200
	$(MAKE) fuzz

# Starts from the seeds in bench/fuzz/guard_seeds and keeps what it learns in $(FUZZ_BUILD)/corpus;
# a crash, a sanitizer finding or an input taking over 10 s ends the run with a failure.
fuzz: deps
	cmake -S bench/fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	mkdir -p $(FUZZ_BUILD)/corpus
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(FUZZ_BUILD)/guard_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 \
	  -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus bench/fuzz/guard_seeds

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
