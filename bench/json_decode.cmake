# JSON text decoding: the incremental decoder fed in 4096- and 16384-byte chunks, and small call
# messages one after another through one decoder stream, beside RapidJSON's DOM parse
# (header-only, Debian rapidjson-dev) of the same bytes, with its SSE4.2 string scanning on.
td_bench(json_decode DEPS json)
target_compile_definitions(json_decode_bench PRIVATE RAPIDJSON_SSE42)
target_compile_options(json_decode_bench PRIVATE -msse4.2)
