# UI conversation core: "GetStatus" calls per second and their latency over 1 and 16 connections
# beside a minimal Boost.Asio line echo on the same kind of sockets, and the slice delta of open
# arrays on 100k elements beside building a std::map of the old slice and looking the new one up.
td_bench(ui DEPS engine_ui)
