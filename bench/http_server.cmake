# HTTP GET calls: `wrk -c32` requests per second on the engine's HTTP server protocol beside a
# minimal Boost.Beast server returning the same body (Beast is header-only, in libboost-dev; wrk
# comes from scripts/install-bench-deps.sh).
td_bench(http_server DEPS comm)
