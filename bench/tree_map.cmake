# stdx::tree_map: a forest of 10,000 album records (depth at most 8) built, re-parented 1,000
# times and walked with every entry's path, beside a std::map with child sets and an explicit
# depth-first walk; a chain 200 deep reported the same way.
td_bench(tree_map DEPS stdext applog)
