# "getPhoto" of a 20 MB photo over a peer connection's direct session beside a minimal
# Boost.Asio TLS server streaming the same file, in one process.
td_bench(peer_photo DEPS engine_ui_library)
