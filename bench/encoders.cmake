# Stream encoders: JSON text driven by pullers and by pushers beside RapidJSON's Writer
# (header-only, Debian rapidjson-dev, its SSE4.2 string scanning on) on the same RPC-like value,
# and AMF3 driven by pullers and by pushers; the "_Utf8Names" cases send file names beyond ASCII,
# which the encoders check for valid UTF-8 (RapidJSON's Writer beside them on the same text, plain
# and validating its strings, the peer of encode_json_valid_utf8).
td_bench(encoders DEPS json)
target_compile_definitions(encoders_bench PRIVATE RAPIDJSON_SSE42)
target_compile_options(encoders_bench PRIVATE -msse4.2)
