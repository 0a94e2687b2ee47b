# Small calls through a peer connection's local session beside the bare conversation's calls on
# the same session, against an in-process TLS server speaking AMF3.
td_bench(peer_connection DEPS engine_peers)
