# A 64 MiB photo fetched by the peer monitor's downloader over a direct TLS session, beside a
# bare loop of block calls on the same session, an openssl s_server/s_client copy and the
# downloader through the fake relay.
td_bench(peer_transfers DEPS engine_registration)
