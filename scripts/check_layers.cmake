# Checks that includes between the source folders only go downward, and that
# each folder's code stays inside the namespace named after the folder.
#   cmake -DROOT=<source dir> -P scripts/check_layers.cmake
# Each folder under src/ (with its subfolders) stands on a floor; a file may
# include its own folder and folders on lower floors, never a folder on its own
# floor or above. Prints every include that breaks this and fails.
if(NOT ROOT)
  set(ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
endif()

set(floor_core 0)      # settings, console, formats, number rules
set(floor_data 1)      # CSV, scaling, accuracy
set(floor_store 1)     # envelope, database, records, deploy
set(floor_gp 2)        # program-evolution library
set(floor_anomaly 2)   # peer-group analysis library
set(floor_stream 2)    # broker adapter, producer, consumer
set(floor_engines 3)   # the model kinds
set(floor_search 4)    # the model search
set(floor_predict 4)   # one prediction for "/hyperpredict" and the optimizer
set(floor_optimize 5)  # input optimizer
set(floor_torva 5)     # the streaming endpoints' work
set(floor_http 6)      # server adapter and endpoints
set(floor_app 7)       # process entry

file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/app/*.cpp ${ROOT}/app/*.hpp)
set(bad 0)
foreach(file IN LISTS files)
  if(file MATCHES "^src/([^/]+)/")
    set(from ${CMAKE_MATCH_1})
  else()
    set(from app)
  endif()
  if(NOT DEFINED floor_${from})
    message(SEND_ERROR "${file}: folder ${from} has no floor in check_layers.cmake")
    math(EXPR bad "${bad} + 1")
    continue()
  endif()
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "\"([^/\"]+)/[^\"]*\"")
      continue()
    endif()
    set(to ${CMAKE_MATCH_1})
    if(to STREQUAL from OR NOT DEFINED floor_${to})
      continue()
    endif()
    if(NOT floor_${to} LESS floor_${from})
      message(SEND_ERROR "${file}: ${from} (floor ${floor_${from}}) includes ${to} (floor ${floor_${to}}): ${line}")
      math(EXPR bad "${bad} + 1")
    endif()
  endforeach()
endforeach()

# Each folder under src/ owns one top-level namespace named after it; anything
# else it declares nests inside (gp::xgp, engines::ridgereg). Namespaces are
# followed by their opening lines ("namespace x {") and the closing comments
# ("}  // namespace x"), so a file whose counts differ is reported too.
set(outside 0)
foreach(file IN LISTS files)
  if(NOT file MATCHES "^src/([^/]+)/")
    continue()
  endif()
  set(owner ${CMAKE_MATCH_1})
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*(namespace|}[ \t]*//[ \t]*namespace)")
  set(depth 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*}[ \t]*//[ \t]*namespace")
      math(EXPR depth "${depth} - 1")
    elseif(line MATCHES "^[ \t]*namespace[ \t]*([A-Za-z_][A-Za-z0-9_:]*)?[ \t]*{(.*)")
      set(name "${CMAKE_MATCH_1}")
      set(rest "${CMAKE_MATCH_2}")
      if(depth EQUAL 0 AND NOT name STREQUAL "" AND NOT name MATCHES "^${owner}(::|$)")
        message(SEND_ERROR "${file}: top-level namespace ${name} in src/${owner} (nest it in ${owner}::)")
        math(EXPR outside "${outside} + 1")
      endif()
      if(NOT rest MATCHES "}")
        math(EXPR depth "${depth} + 1")
      endif()
    endif()
    if(depth LESS 0)
      break()
    endif()
  endforeach()
  if(NOT depth EQUAL 0)
    message(SEND_ERROR "${file}: namespaces opened and closing comments (}  // namespace ...) do not match")
    math(EXPR outside "${outside} + 1")
  endif()
endforeach()

list(LENGTH files n)
if(bad GREATER 0)
  message(FATAL_ERROR "${bad} include(s) going sideways or upward")
endif()
if(outside GREATER 0)
  message(FATAL_ERROR "${outside} namespace(s) outside their folder's")
endif()
message(STATUS "includes go downward and namespaces stay in their folder's in all ${n} files")
