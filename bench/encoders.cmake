# Stream encoders: JSON text driven by pullers and by pushers beside RapidJSON's Writer
# (header-only, Debian rapidjson-dev) on the same RPC-like value, and AMF3 driven by pullers and
# by pushers.
td_bench(encoders DEPS json)
