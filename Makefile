# Thin wrappers; the README names `make run` and `make test`.
.PHONY: setup run test test-native test-web test-fuzz fuzz bench build-dev build-release clean

JOBS ?= $(shell nproc)

setup:
	@bash scripts/setup

build-dev: setup
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

build-release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build-release
	@if [ -x build/release/desktop/vantrel-desktop ]; then \
	  exec build/release/desktop/vantrel-desktop; \
	else \
	  echo "make run: the engine is built, but the desktop application is not built yet; nothing to start."; \
	fi

test-native: build-dev
	@$(MAKE) --no-print-directory run-ctest

test-web: setup
	@$(MAKE) --no-print-directory run-web-tests

fuzz: setup
	bash scripts/fuzz $(or $(FUZZ_SECONDS),60)

# A short fuzz run is part of the test suite.
test-fuzz: setup
	@$(MAKE) --no-print-directory run-fuzz-short

# Once the dev build is done, CTest, the front-end tests and the fuzz step run side by side: CTest's
# wall time is mostly the window test waiting on its window. The other two run at a lower priority
# so the tests keep the cores they need; each one's output is printed whole when it ends (-O).
test: build-dev
	@$(MAKE) --no-print-directory -O -j3 run-ctest NICE="nice -n 10" run-web-tests run-fuzz-short

.PHONY: run-ctest run-web-tests run-fuzz-short
run-ctest:
	ctest --preset dev -j $(JOBS)

run-web-tests:
	@if [ -f desktop/web/package.json ]; then cd desktop/web && $(NICE) npm test; fi

run-fuzz-short:
	$(NICE) bash scripts/fuzz $(or $(FUZZ_SECONDS),10)

bench: build-release
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b" || true; done

clean:
	rm -rf build
