td_bench(peer_monitor DEPS engine_peers)
