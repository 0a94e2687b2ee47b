td_bench(library_merge DEPS engine_libdb SQLite::SQLite3)
