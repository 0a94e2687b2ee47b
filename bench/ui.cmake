# UI conversation core: "GetStatus" calls per second and their latency over 1, 8, 16 and 64
# connections, without a log sink and with the engine's file log at INFO, beside a minimal
# Boost.Asio server parsing and answering each line with RapidJSON on the same kind of sockets;
# and the slice delta of open arrays on 100k elements beside building a std::map of the old
# slice and looking the new one up.
td_bench(ui DEPS engine_ui_core)
