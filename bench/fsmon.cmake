td_bench(fsmon DEPS fsmon)
