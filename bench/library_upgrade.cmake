td_bench(library_upgrade DEPS engine_libdb SQLite::SQLite3)
