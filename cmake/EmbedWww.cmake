# velmora_embed_www(target): a library holding the built page (www/dist) as the file tree
# returned by velmora::EmbeddedWww(). The page is rebuilt when anything under www/ that feeds
# the build changes; the bytes go in through the assembler's .incbin, which is fast at any size.
set(VELMORA_WWW_DIR ${PROJECT_SOURCE_DIR}/www)

function(velmora_embed_www target)
  file(GLOB_RECURSE www_inputs CONFIGURE_DEPENDS
    ${VELMORA_WWW_DIR}/src/* ${VELMORA_WWW_DIR}/public/*)
  list(APPEND www_inputs
    ${VELMORA_WWW_DIR}/index.html ${VELMORA_WWW_DIR}/vite.config.js
    ${VELMORA_WWW_DIR}/package.json ${VELMORA_WWW_DIR}/package-lock.json)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  add_custom_command(
    OUTPUT ${gen}/embedded_www.S ${gen}/embedded_www.cc
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-www
    COMMAND ${CMAKE_COMMAND} -DDIR=${VELMORA_WWW_DIR}/dist -DROOT=www/dist
            -DOUT_S=${gen}/embedded_www.S -DOUT_CC=${gen}/embedded_www.cc
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_dir.cmake
    DEPENDS ${www_inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_dir.cmake ${PROJECT_SOURCE_DIR}/scripts/build-www
    COMMENT "Building the page and embedding www/dist"
    VERBATIM)
  add_library(${target} STATIC ${gen}/embedded_www.S ${gen}/embedded_www.cc)
  target_link_libraries(${target} PUBLIC velmora_app)
endfunction()
