# Unity builds: the sources of a target compiled together in batches, so that the Asio, Beast,
# nlohmann and GoogleTest templates they share are parsed, instantiated and optimised once per
# batch rather than once per file. A batch never mixes two folders, so a name a file keeps to
# itself (an anonymous namespace, a file-level `using`) need only be unique within its module, and
# a file added to one module leaves the batches of every other module as they were.
# -DDOZEZ_UNITY_BUILD=OFF compiles file by file (a quick rebuild of one edited file, or a check
# that each file includes what it uses).
option(DOZEZ_UNITY_BUILD "Compile the daemon, the ledger core and their tests in batches of files" ON)
set(DOZEZ_UNITY_BATCH 8 CACHE STRING "Source files of one folder per unity batch")

# Turns the unity build on for `target`. Sources listed after ALONE are compiled on their own.
function(dozez_unity target)
  if(NOT DOZEZ_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ALONE")
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    if(path IN_LIST arg_ALONE)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    cmake_path(GET path PARENT_PATH folder)
    cmake_path(RELATIVE_PATH folder BASE_DIRECTORY ${source_dir})
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED files_in_${key})
      set(files_in_${key} 0)
    endif()
    math(EXPR batch "${files_in_${key}} / ${DOZEZ_UNITY_BATCH}")
    math(EXPR files_in_${key} "${files_in_${key}} + 1")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${key}_${batch})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes every file after the first of a batch for a header and warns on its anonymous
    # types in a template's arguments; each is still its file's own.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
