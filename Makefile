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
	ctest --preset dev -j $(JOBS)

test-web: setup
	@if [ -f desktop/web/package.json ]; then cd desktop/web && npm test; fi

fuzz: setup
	bash scripts/fuzz $(or $(FUZZ_SECONDS),60)

# A short fuzz run is part of the test suite.
test-fuzz: setup
	bash scripts/fuzz $(or $(FUZZ_SECONDS),10)

# The dev build, then every test; on eight jobs or more the fuzz step runs beside them from the start.
test: setup
	@bash scripts/test $(JOBS)

bench: build-release
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b" || true; done

clean:
	rm -rf build
