# Installs the built project into a scratch prefix, then configures, builds and runs the consumer
# project against it, and runs the installed tool.
# Inputs: BUILD_DIR, BUILD_TOOL, SOURCE_DIR, WORK_DIR, CONSUMER_DIR, GENERATOR, CXX_COMPILER,
# CONSUMER_FLAGS.
set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(required include/tarnwick_dat/archive.hpp include/tarnwick_dat/region.hpp bin/tarnwick-dat)
  if(NOT EXISTS ${prefix}/${required})
    message(FATAL_ERROR "not installed: ${required}")
  endif()
endforeach()
file(GLOB_RECURSE config_files ${prefix}/*/tarnwick_datConfig.cmake
     ${prefix}/*/tarnwick_datConfigVersion.cmake ${prefix}/*/tarnwick_dat.pc)
list(LENGTH config_files found)
if(NOT found EQUAL 3)
  message(FATAL_ERROR "package files missing: ${config_files}")
endif()
file(GLOB_RECURSE pc_file ${prefix}/*/tarnwick_dat.pc)
get_filename_component(pc_dir ${pc_file} DIRECTORY)

# pkg-config finds the file through the environment of the configure step.
set(ENV{PKG_CONFIG_PATH} ${pc_dir})

# The package names its include directory once, and pkg-config's flags are normalised paths.
file(GLOB_RECURSE targets_file ${prefix}/*/tarnwick_datTargets.cmake)
file(STRINGS ${targets_file} include_lines REGEX "INTERFACE_INCLUDE_DIRECTORIES")
if(NOT include_lines MATCHES "INTERFACE_INCLUDE_DIRECTORIES \"[^;\"]*/include\"")
  message(FATAL_ERROR "include directories in ${targets_file}: ${include_lines}")
endif()
find_program(PKG_CONFIG_EXECUTABLE NAMES pkg-config pkgconf)
if(PKG_CONFIG_EXECUTABLE)
  run(${PKG_CONFIG_EXECUTABLE} --cflags --libs tarnwick_dat)
  get_filename_component(real_prefix ${prefix} ABSOLUTE)
  if(last_output MATCHES "\\.\\." OR NOT last_output MATCHES "-I${real_prefix}/include")
    message(FATAL_ERROR "pkg-config flags are not normalised: ${last_output}")
  endif()
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}
    -DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS})
run(${CMAKE_COMMAND} --build ${consumer_build})

foreach(consumer consumer_cmake consumer_pkgconfig)
  run(${consumer_build}/${consumer} ${WORK_DIR}/${consumer}.dat)
  if(NOT last_output MATCHES "entries=0 block_size=1024 NotFound\\(318767104\\)")
    message(FATAL_ERROR "${consumer} printed: ${last_output}")
  endif()
endforeach()

# The installed tool runs on its own and reads an archive it wrote.
run(${prefix}/bin/tarnwick-dat sample ${WORK_DIR}/sample.dat)
run(${prefix}/bin/tarnwick-dat --archive ${WORK_DIR}/sample.dat verify)
run(${prefix}/bin/tarnwick-dat --archive ${WORK_DIR}/sample.dat cat 13000000 -o ${WORK_DIR}/region.bin)
message(STATUS "installed package works: ${last_output}")

# Without -a and TARNWICK_PORTAL_DAT, the tool in the build tree falls back to the source tree's
# sample when there is one; the installed copy never does: it has no archive. (Meaningful when
# the source tree has dats/portal.dat, as scripts/survey leaves it.)
function(info_without_archive tool result)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=TARNWICK_PORTAL_DAT ${tool} info
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} "${status}|${out}|${err}" PARENT_SCOPE)
endfunction()
info_without_archive(${prefix}/bin/tarnwick-dat installed)
if(NOT installed MATCHES "^3\\|\\|tarnwick-dat: no archive: pass --archive PATH or set TARNWICK_PORTAL_DAT\n$")
  message(FATAL_ERROR "the installed tool found an archive of its own: ${installed}")
endif()
if(EXISTS ${SOURCE_DIR}/dats/portal.dat)
  info_without_archive(${BUILD_TOOL} built)
  if(NOT built MATCHES "^0\\|.*found at the top of the source tree")
    message(FATAL_ERROR "the tool in the build tree did not find the sample: ${built}")
  endif()
else()
  message(STATUS "no ${SOURCE_DIR}/dats/portal.dat: the installed tool had nothing to find")
endif()

# The bash completion and the man page are installed where bash-completion and man look.
foreach(required share/bash-completion/completions/tarnwick-dat share/man/man1/tarnwick-dat.1)
  if(NOT EXISTS ${prefix}/${required})
    message(FATAL_ERROR "not installed: ${required}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
