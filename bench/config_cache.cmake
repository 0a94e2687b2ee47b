td_bench(config_cache DEPS engine_albums engine_data dba SQLite::SQLite3)
