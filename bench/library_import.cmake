# libvips is the thumbnail peer, called in-process through its C API (benchmark-only package).
td_bench(library_import DEPS engine_library PkgConfig::VIPS)
