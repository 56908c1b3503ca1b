# Small command-line tools.

# avlodb: prints a key database as JSON; "avlodb check FILE" checks it.
add_executable(avlodb_tool tools/avlodb.cpp)
set_target_properties(avlodb_tool PROPERTIES OUTPUT_NAME avlodb)
target_link_libraries(avlodb_tool PRIVATE avlo_lib)
