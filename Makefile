# Conveniences over ./build.sh, which installs what is missing first:
# make run: build the program only and run it in this directory.
# make check: build and run every test, then again under ASan and UBSan,
# then on the portable build, then the Windows build's tests under Wine.
# make windows: cross-build the Windows program only, build-win/emp.exe.
# make package: build the Debian package and check it.
BUILD ?= build
SAN ?= build-san
PKG ?= build-pkg
JOBS ?= $(shell nproc)
CMAKEFLAGS ?=
export BUILD SAN PKG JOBS CMAKEFLAGS

.PHONY: run check package windows clean

run check package windows:
	./build.sh $@

clean:
	rm -rf $(BUILD) $(SAN) $(PKG) $${WIN:-build-win} $${PORT:-build-portable}
