# libFuzzer targets, one per reader of outside input, in the asan-ubsan preset (clang-19).
# Each target has a seed corpus in tests/fuzz/corpus/<name>; `make fuzz` runs them.
set(AVLO_FUZZ_TARGETS form settings creds csv envelope kvdb constraints models params anomaly stream)
foreach(name IN LISTS AVLO_FUZZ_TARGETS)
  add_executable(fuzz_${name} tests/fuzz/${name}_fuzz.cpp)
  target_link_libraries(fuzz_${name} PRIVATE avlo_http)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endforeach()
add_custom_target(fuzz_all)
list(TRANSFORM AVLO_FUZZ_TARGETS PREPEND fuzz_ OUTPUT_VARIABLE _fuzz_binaries)
add_dependencies(fuzz_all ${_fuzz_binaries})
