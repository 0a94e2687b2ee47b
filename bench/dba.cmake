td_bench(dba DEPS dba SQLite::SQLite3)
