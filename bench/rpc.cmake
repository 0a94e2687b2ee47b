# RPC calls end to end: small JSON calls per second and p50/p99 latency over 1, 8 and 64 loopback
# connections, the engine's RPC server beside a minimal Boost.Asio server parsing with RapidJSON
# (header-only, Debian rapidjson-dev).
td_bench(rpc DEPS comm)
