# The README's two commands come first: `make run` and `make test`.
SHELL := /bin/bash
ROOT := $(abspath .)
AVLO_BIN := $(ROOT)/build/release/avlo
PORT ?= 8000
JOBS ?= $(shell nproc)
# End-to-end tests run on this many pytest-xdist workers; tests sharing a peer stay on one.
E2E_WORKERS ?= 2
E2E_PARALLEL = -n $(E2E_WORKERS) --dist loadgroup
# The package of this machine's architecture, from make deb (found when the recipe runs).
DEB = $$(ls $(ROOT)/build/release/deb/avlo_*_$$(dpkg --print-architecture).deb | tail -n 1)

.PHONY: run test build unit e2e bench compare fuzz clean format install deb

run: .packages-done build
	@mkdir -p run
	@[ -f run/avlo.env ] || cp config/avlo.env run/avlo.env
	@[ -f run/sales.csv ] || cp samples/sales.csv run/sales.csv
	@mkdir -p run/models
	@echo "AVLO page: http://127.0.0.1:$(PORT)/ui"
	@echo "AVLO serves http://127.0.0.1:$(PORT) from ./run. Example requests:"
	@echo "  curl 'http://127.0.0.1:$(PORT)/areyoubusy'"
	@echo "  curl 'http://127.0.0.1:$(PORT)/training?csvfile=sales.csv&depvar=Sales&modelruns=25'"
	@echo "  curl 'http://127.0.0.1:$(PORT)/hyperpredict?algokey=sales_json&inputdata=20,50&islogistic=0&fullpathtomodels=models&minmax=5.010:31.260,23.780:89.520'"
	@echo "  curl 'http://127.0.0.1:$(PORT)/algoinfo?algokey=sales_json'"
	@echo "  curl 'http://127.0.0.1:$(PORT)/getalgokeys?algokey=all'"
	@echo "  curl 'http://127.0.0.1:$(PORT)/movetodeploy?algokey=sales_json&mode=1'"
	@echo "  curl 'http://127.0.0.1:$(PORT)/avlooptimize?algokey=sales_json&ismin=1&constraints=Best'"
	cd run && exec $(AVLO_BIN) 127.0.0.1 $(PORT)

# Seconds of fuzzing per target in `make test` (a smoke run on the seed corpus).
FUZZ_SMOKE_SECONDS ?= 5

# One sanitizer build (clang-19, ASan+UBSan) holds the unit tests and the fuzz targets.
# Each stage is timed; the table of where the time went is printed at the end (build/stage-times.tsv).
T := scripts/timed
test: .setup-done
	$(T) --reset-keep
	$(T) "asan-ubsan configure" cmake --preset asan-ubsan
	$(T) "asan-ubsan build" cmake --build --preset asan-ubsan -j $(JOBS)
	$(T) "asan-ubsan unit tests" ctest --preset asan-ubsan -j $(JOBS)
	$(T) "fuzz smoke" scripts/fuzz $(FUZZ_SMOKE_SECONDS)
	$(T) "tsan configure" cmake --preset tsan
	$(T) "tsan build" cmake --build --preset tsan -j $(JOBS) --target tsan_all
	$(T) "tsan unit tests" ctest --preset tsan -j $(JOBS)
	$(T) "release build + deb" $(MAKE) deb
	$(T) "e2e" env AVLO_BIN=$(AVLO_BIN) AVLO_TOOLS=$(ROOT)/build/release AVLO_DEB=$(DEB) .venv/bin/python -m pytest -q -p no:cacheprovider $(E2E_PARALLEL) tests/e2e
	@$(T) --report

build: .packages-done
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target avlo avlodb_tool

# make install [PREFIX=/usr/local] [DESTDIR=...]: the server, avlodb, settings, docs and the unit.
PREFIX ?= /usr/local
install: build
	cmake -S . -B build/release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	DESTDIR=$(DESTDIR) cmake --install build/release

# make deb: build/release/deb/avlo_<version>_<arch>.deb. The package's install rules (settings
# in /etc/avlo, Debian's copyright and changelog) are switched on for packing only.
deb: build
	cmake -S . -B build/release -DAVLO_DEB=ON -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cd build/release && cpack -G DEB; status=$$?; cd $(ROOT) && cmake -S . -B build/release -DAVLO_DEB=OFF >/dev/null; exit $$status
	lintian --fail-on error build/release/deb/avlo_*_$$(dpkg --print-architecture).deb

unit: .setup-done
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)

e2e: deb
	AVLO_BIN=$(AVLO_BIN) AVLO_TOOLS=$(ROOT)/build/release AVLO_DEB=$(DEB) .venv/bin/python -m pytest -q -p no:cacheprovider $(E2E_PARALLEL) tests/e2e

# This build against another commit on the same trainings: `make compare BASE=64aa86e [RUNS=3 MODELRUNS=10]`.
compare: .setup-done
	bench/compare/run.sh BASE=$(BASE) $(if $(RUNS),RUNS=$(RUNS)) $(if $(MODELRUNS),MODELRUNS=$(MODELRUNS))

bench: build
	cmake --build --preset release -j $(JOBS)
	@for s in bench/*/run.sh; do [ -x "$$s" ] && "$$s"; done; true

# Fuzzing: `make fuzz FUZZ_SECONDS=600 FUZZ_TARGETS="csv kvdb"` (default: every target, 60 s each).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: .setup-done
	cmake --preset asan-ubsan
	cmake --build --preset asan-ubsan -j $(JOBS) --target fuzz_all
	scripts/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Installs packages and the test venv when the scripts changed or never ran.
.setup-done: scripts/setup tests/e2e/requirements.txt
	@scripts/timed --reset
	scripts/timed setup bash scripts/setup

# Building and running need the Debian packages only (not the test venv or the broker jars).
.packages-done: scripts/setup
	bash scripts/setup --packages

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
