td_bench(config_cache DEPS engine_data dba SQLite::SQLite3)
