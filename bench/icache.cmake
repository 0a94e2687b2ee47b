# libvips is the thumbnail peer, called in-process through its C API (benchmark-only package).
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
# librhash is the Tiger peer in-process, beside the rhash program (benchmark-only package).
pkg_check_modules(RHASH REQUIRED IMPORTED_TARGET librhash)
td_bench(icache DEPS icache PkgConfig::VIPS PkgConfig::RHASH)
