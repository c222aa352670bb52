# Precompiled headers: the standard library and the heavy third-party headers most sources include
# are parsed once per build instead of once per source. One donor target builds each header; every
# target of its kind reuses it, which needs the same compile flags (hence -pthread for all, set in
# the top CMakeLists). VELMORA_PCH=OFF builds without them, which shows a source that forgot an
# include the header hid.
#
# ccache caches the header's own compilation and every source that uses it; the top CMakeLists
# gives it the settings precompiled headers need. The header's compilation finds the header built
# before it, if any, so only a folder without one (a fresh clone, as CI's) stores entries another
# fresh clone reuses; a header rebuilt in a developer's folder after a flag change is not.

set(VELMORA_PCH_COMMON
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view>
  <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# velmora_pch_donor(kind HEADERS... LINKS... OPTIONS...): the target velmora_pch_<kind> that builds
# the precompiled header of one kind of target, with that kind's compile options; and the
# checksum file ccache hashes in its place, rewritten whenever the header is rebuilt.
function(velmora_pch_donor kind)
  cmake_parse_arguments(P "" "" "HEADERS;LINKS;OPTIONS" ${ARGN})
  set(donor velmora_pch_${kind})
  add_library(${donor} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cc)
  target_compile_options(${donor} PRIVATE ${VELMORA_WARNINGS} ${P_OPTIONS})
  target_link_libraries(${donor} PRIVATE fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json ${P_LINKS})
  target_precompile_headers(${donor} PRIVATE ${VELMORA_PCH_COMMON} ${P_HEADERS})
  set(gch ${CMAKE_BINARY_DIR}/CMakeFiles/${donor}.dir/cmake_pch.hxx.gch)
  add_custom_command(OUTPUT ${gch}.sum
    COMMAND sh -c "sha256sum < cmake_pch.hxx.gch > cmake_pch.hxx.gch.sum"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/CMakeFiles/${donor}.dir
    DEPENDS ${gch}
    VERBATIM)
  add_custom_target(${donor}_sum DEPENDS ${gch}.sum)
endfunction()

# velmora_precompiled(target kind): target reuses the precompiled header of its kind.
function(velmora_precompiled target kind)
  if(VELMORA_PCH)
    target_precompile_headers(${target} REUSE_FROM velmora_pch_${kind})
    add_dependencies(${target} velmora_pch_${kind}_sum)
  endif()
endfunction()

if(VELMORA_PCH)
  # Libraries of the program.
  velmora_pch_donor(library)
  # The simulator's services, which all serve HTTP.
  velmora_pch_donor(server HEADERS <httplib.h> LINKS PkgConfig::HTTPLIB)
  # Test programs.
  velmora_pch_donor(test
    HEADERS <httplib.h> <gtest/gtest.h> <gmock/gmock.h>
    LINKS PkgConfig::HTTPLIB GTest::gtest GTest::gmock
    OPTIONS ${VELMORA_TEST_OPTIONS})
endif()
