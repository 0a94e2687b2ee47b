td_bench(icache DEPS icache)
