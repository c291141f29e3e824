# The two commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build/release
JOBS ?= $(shell nproc)

.PHONY: run test build deps test-deps unit clean

deps:
	@scripts/install-deps build

test-deps:
	@scripts/install-deps test
	@cd tests/browser && { [ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --loglevel=error; }

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	MANIFEST_PATH=$${MANIFEST_PATH:-./data/manifest.json} ./$(BUILD)/manifest-agent

test: test-deps build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf build
