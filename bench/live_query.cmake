# Live queries: commit-to-"QueryUpdate" latency on 1k and 100k rows (50-row window) beside the
# same select, delta and encoding run directly; a writer's commits per second with 100 live
# queries on another table beside none.
td_bench(live_query DEPS engine_ui_core)
