# Benchmarks

# Tree evaluation: column evaluation against per-row evaluators.
add_executable(gp_eval_bench bench/gp_eval_bench.cpp)
target_link_libraries(gp_eval_bench PRIVATE avlo_lib)

# Key database: records stored and read per second, syncs per record.
add_executable(store_bench bench/store_bench.cpp)
target_link_libraries(store_bench PRIVATE avlo_lib)

# Ridge and linear gradient-descent kinds: one Run at modelruns 25 on 1,000 x 10.
add_executable(ridge_gradient_bench bench/engines/ridge_gradient_bench.cpp)
target_link_libraries(ridge_gradient_bench PRIVATE avlo_lib)

# Evolved-program kind: one Run at modelruns 25 on 1,000 x 10, fresh and from stored settings.
add_executable(gp_engine_bench bench/gp/engine_bench.cpp)
target_link_libraries(gp_engine_bench PRIVATE avlo_lib)
