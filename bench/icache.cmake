# libvips is the thumbnail peer, called in-process through its C API (benchmark-only package).
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
td_bench(icache DEPS icache PkgConfig::VIPS)
