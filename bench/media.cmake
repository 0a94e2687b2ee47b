td_bench(media DEPS engine_media engine_albums engine_data icache dba OpenSSL::Crypto SQLite::SQLite3)
