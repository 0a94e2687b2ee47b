# "getPhotoBlock" MB/s over loopback TLS: a peer session beside a minimal Boost.Asio TLS server
# answering the same 64 KiB reads, one C++ client (Boost.Asio, in the benchmark's thread) for both.
td_bench(peer_blocks DEPS engine_peers)
