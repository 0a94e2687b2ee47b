# TLS handshakes per second: our client and server beside `openssl s_time` (against our server
# and against `openssl s_server`), with the same certificates.
td_bench(tls DEPS comm)
