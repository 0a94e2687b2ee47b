# Relayed calls through the relay demux beside the same calls on the session's state, and the
# session table's touch among 10,000 sessions.
td_bench(proxy_demux DEPS engine_backup)
