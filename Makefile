# make run: build the program and run it in this directory.
# make check: build and run every test, then again under ASan and UBSan,
# then the Windows build's tests under Wine.
# make windows: cross-build the Windows program, $(WIN)/emp.exe.
BUILD ?= build
SAN ?= build-san
WIN ?= build-win
JOBS ?= $(shell nproc)
CMAKEFLAGS ?=

.PHONY: all run check test test-san windows test-windows clean

all:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKEFLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: all
	./$(BUILD)/emp

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE wine

test-san:
	cmake -S . -B $(SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEMP_SANITIZE=ON $(CMAKEFLAGS) >/dev/null
	cmake --build $(SAN) -j $(JOBS)
	ctest --test-dir $(SAN) --output-on-failure -j $(JOBS)

windows:
	cmake -S . -B $(WIN) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake $(CMAKEFLAGS) >/dev/null
	cmake --build $(WIN) -j $(JOBS)

# The records layer, the fault injection and the menu on scripted input, as
# Windows programs under Wine; then the end-to-end tests once more, driving
# emp.exe under Wine from the POSIX build's test drivers.
test-windows: windows
	ctest --test-dir $(WIN) --output-on-failure -j $(JOBS)
	cmake -S . -B $(BUILD) -G Ninja -DEMP_WINDOWS_BUILD=$(abspath $(WIN)) $(CMAKEFLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L wine

check: test test-san test-windows

clean:
	rm -rf $(BUILD) $(SAN) $(WIN)
