# A library copy downloaded in 64 KiB chunks over loopback TLS: our backup conversation against
# an in-process comm server, beside a minimal Boost.Asio TLS client and server doing the same
# request/reply steps.
td_bench(backup_download DEPS engine_backup)
