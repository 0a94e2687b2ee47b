# JSON text decoding: the incremental decoder fed in 4096- and 16384-byte chunks, and small call
# messages one after another through one decoder stream, beside RapidJSON's DOM parse
# (header-only, Debian rapidjson-dev) of the same bytes.
td_bench(json_decode DEPS json)
