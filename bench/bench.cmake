# Benchmarks

# Tree evaluation: column evaluation against per-row evaluators.
add_executable(gp_eval_bench bench/gp_eval_bench.cpp)
target_link_libraries(gp_eval_bench PRIVATE avlo_lib)

# Key database: records stored and read per second, syncs per record.
add_executable(store_bench bench/store_bench.cpp)
target_link_libraries(store_bench PRIVATE avlo_lib)
