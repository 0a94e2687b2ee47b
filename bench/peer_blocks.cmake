# "getPhotoBlock" MB/s over loopback TLS: a peer session beside a minimal Boost.Asio TLS server
# answering the same 64 KiB reads, one Python client for both.
td_bench(peer_blocks DEPS engine_peers)
