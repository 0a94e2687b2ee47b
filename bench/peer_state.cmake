# A peer session's "albums" and "photos" on 100,000 photos and 10,000 albums beside the same
# SELECTs through the raw SQLite C API.
td_bench(peer_state DEPS engine_peers)
