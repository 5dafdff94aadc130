# make run: build the program and run it in this directory.
# make check: build and run every test, then again under ASan and UBSan.
BUILD ?= build
SAN ?= build-san
JOBS ?= $(shell nproc)
CMAKEFLAGS ?=

.PHONY: all run check test test-san clean

all:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKEFLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: all
	./$(BUILD)/emp

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-san:
	cmake -S . -B $(SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEMP_SANITIZE=ON $(CMAKEFLAGS) >/dev/null
	cmake --build $(SAN) -j $(JOBS)
	ctest --test-dir $(SAN) --output-on-failure -j $(JOBS)

check: test test-san

clean:
	rm -rf $(BUILD) $(SAN)
