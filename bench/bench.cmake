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

# Every model kind and the classifier on one data set: Run time at modelruns 25 and
# test R²; data files for the scikit-learn side and the whole-training timing.
add_executable(engines_bench bench/engines/engines_bench.cpp)
target_link_libraries(engines_bench PRIVATE avlo_lib)

# Evolved-program estimator: one fit with a fixed configuration, for the
# side-by-side comparison in bench/gp/run.sh.
add_executable(gp_fit_bench bench/gp/fit_bench.cpp)
target_link_libraries(gp_fit_bench PRIVATE avlo_lib)
