# The two commands a user needs: `make run` and `make test`.
# Their builds treat a compiler warning in the project's code as an error
# (MORVANE_WERROR), so that CI, which runs `make test`, fails on one.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
PY := .venv/bin/python
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all bootstrap build test test-cpp test-py clang-check asan bench run fuzz clean

all: build

bootstrap:
	@scripts/bootstrap.sh

$(BUILD)/build.ninja:
	@scripts/bootstrap.sh
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_WERROR=ON \
	  -DPython3_EXECUTABLE=$(abspath $(PY))

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Python suites run with the road check's quick form (tests/python/
# conftest.py): the reads of the road-heavy test files are compared on every
# road they take; `--road-check=all` checks every file's reads. They are
# spread over JOBS processes, the timing tests run apart after them
# (scripts/run_python_tests.sh).
test-py: build
	scripts/run_python_tests.sh $(BUILD) $(JOBS) --road-check=quick

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	scripts/run_python_tests.sh $(BUILD) $(JOBS) --road-check=quick
	@$(MAKE) --no-print-directory clang-check

# The engine and the fuzz harnesses must also compile with the clang that
# `make fuzz` uses: a syntax-only pass, no build (scripts/clang_check.py);
# a file unchanged, with all it includes, since it last passed is skipped.
clang-check:
	@scripts/bootstrap.sh test
	$(PY) scripts/clang_check.py $(JOBS)

# Only the module: the C++ tests are built by the test targets.
run: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target morvane_py
	PYTHONPATH=$(BUILD)/python $(PY) examples/quickstart.py

asan: bootstrap
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON -DMORVANE_WERROR=ON \
	  -DPython3_EXECUTABLE=$(abspath $(PY))
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  scripts/run_python_tests.sh $(ASAN_BUILD) $(JOBS)

# Every benchmark runs even when one fails; the failures are listed at the end
# and fail the target.
bench:
	@scripts/bootstrap.sh bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BENCH=ON -DMORVANE_TESTS=OFF \
	  -DPython3_EXECUTABLE=$(abspath $(PY))
	cmake --build build-bench -j $(JOBS)
	@[ -e build-bench/text_vectors.bin ] || $(PY) bench/make_text_vectors.py build-bench/text_vectors.bin
	@failed=""; \
	for b in build-bench/bench/*_bench; do echo "== $$b"; $$b || failed="$$failed $$b"; done; \
	for s in bench/bench_*.py; do echo "== $$s"; PYTHONPATH=build-bench/python $(PY) $$s || failed="$$failed $$s"; done; \
	if [ -n "$$failed" ]; then echo "== failed:$$failed"; exit 1; fi

# libFuzzer harnesses (tests/fuzz/) built with clang, ASan and UBSan in
# build-fuzz/; each runs FUZZ_SECONDS from its seeds (tests/fuzz/corpus/<name>)
# and its own growing corpus (build-fuzz/corpus/<name>). Findings are written
# to build-fuzz/findings/. FUZZ_PARALLEL harnesses run at once.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 1
FUZZ_HARNESSES ?= $(patsubst tests/fuzz/%_fuzz.cc,%,$(wildcard tests/fuzz/*_fuzz.cc))
# No input may make a reader hold much more than a small multiple of its size:
# the harnesses bound live memory per input (tests/fuzz/fuzz_main.h); these
# limits are libFuzzer's own backstop.
FUZZ_FLAGS ?= -rss_limit_mb=2048 -malloc_limit_mb=64 -timeout=10 -max_len=65536

fuzz:
	@scripts/bootstrap.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DMORVANE_FUZZ=ON -DMORVANE_TESTS=OFF -DMORVANE_PYTHON=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@mkdir -p $(FUZZ_BUILD)/findings
	@printf '%s\n' $(FUZZ_HARNESSES) | xargs -P $(FUZZ_PARALLEL) -I{} sh -c '\
	  mkdir -p $(FUZZ_BUILD)/corpus/{} && \
	  echo "== {} ($(FUZZ_SECONDS) s)" && \
	  $(FUZZ_BUILD)/tests/fuzz/{}_fuzz $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/findings/{}- $(FUZZ_BUILD)/corpus/{} tests/fuzz/corpus/{} \
	    $$([ -d tests/fuzz/regressions/{} ] && echo tests/fuzz/regressions/{}) \
	    > $(FUZZ_BUILD)/{}.log 2>&1; rc=$$?; \
	  grep -h "stat::number_of_executed_units" $(FUZZ_BUILD)/{}.log | sed "s/^/{}: /"; \
	  if [ $$rc -ne 0 ]; then tail -40 $(FUZZ_BUILD)/{}.log; exit 255; fi'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench $(FUZZ_BUILD) build-clang-check
