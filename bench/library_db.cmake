td_bench(library_db DEPS engine_libdb SQLite::SQLite3)
