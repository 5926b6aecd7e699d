# The embedded page and the application icon, built into generated sources.
#
# With frontend/package.json the page is built by npm (`npm ci` when the lock file changes,
# `npm run build` when a page source changes) into the build folder; without it a small page of
# our own in src/app/placeholder stands in. Every file is brotli-compressed and listed with its
# path and type by skiff-embed-page. The icon's PNGs are drawn from icons/skiffdrop.svg with
# rsvg-convert.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

add_executable(skiff-embed-page ${CMAKE_SOURCE_DIR}/cmake/page/embed_page.cpp)
target_include_directories(skiff-embed-page PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(skiff-embed-page PRIVATE skiff_warnings PkgConfig::BROTLIENC tl::expected)

# Builds the table function FUNCTION from the files under FOLDER (made by the outputs in
# DEPENDS) into the static library TARGET.
function(skiff_embed_files target function folder)
  cmake_parse_arguments(EMBED "" "" "DEPENDS" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/generated/embedded/${target}.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND skiff-embed-page ${folder} ${source} ${function}
    DEPENDS skiff-embed-page ${EMBED_DEPENDS}
    COMMENT "Embedding ${folder} as ${function}"
    VERBATIM)
  add_library(${target} STATIC ${source})
  # Only the table's types: whoever links the table links the core library too.
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE skiff_warnings tl::expected)
endfunction()

set(SKIFF_PAGE_BUILD ${CMAKE_BINARY_DIR}/page)
if(EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json)
  find_program(SKIFF_NPM npm REQUIRED)
  set(SKIFF_PAGE_DIST ${SKIFF_PAGE_BUILD}/dist)
  file(GLOB_RECURSE skiff_page_inputs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/frontend/src/* ${CMAKE_SOURCE_DIR}/frontend/public/*)
  file(GLOB skiff_page_configs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/frontend/*.json ${CMAKE_SOURCE_DIR}/frontend/*.ts ${CMAKE_SOURCE_DIR}/frontend/*.html)
  add_custom_command(
    OUTPUT ${SKIFF_PAGE_BUILD}/npm-ci.stamp
    COMMAND ${SKIFF_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${SKIFF_PAGE_BUILD}/npm-ci.stamp
    DEPENDS ${CMAKE_SOURCE_DIR}/frontend/package.json ${CMAKE_SOURCE_DIR}/frontend/package-lock.json
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend
    COMMENT "Installing the page's packages"
    VERBATIM)
  # The page's one link target is the update check's host (cmake/update.cmake, included after
  # this file, hence read through the core library's property at generate time). The file
  # changes only when the host does, so that a new host rebuilds the page.
  set(skiff_page_host "$<TARGET_PROPERTY:skiffdrop_core,SKIFF_UPDATE_HOST>")
  file(GENERATE OUTPUT ${SKIFF_PAGE_BUILD}/update-host.txt CONTENT "${skiff_page_host}\n")
  add_custom_command(
    OUTPUT ${SKIFF_PAGE_BUILD}/dist.stamp
    COMMAND ${CMAKE_COMMAND} -E env SKIFF_UPDATE_HOST=${skiff_page_host}
            ${SKIFF_NPM} run build --silent -- --outDir ${SKIFF_PAGE_DIST} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${SKIFF_PAGE_BUILD}/dist.stamp
    DEPENDS ${SKIFF_PAGE_BUILD}/npm-ci.stamp ${skiff_page_inputs} ${skiff_page_configs}
            ${SKIFF_PAGE_BUILD}/update-host.txt
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend
    COMMENT "Building the page"
    VERBATIM)
else()
  set(SKIFF_PAGE_DIST ${SKIFF_PAGE_BUILD}/placeholder)
  file(GLOB skiff_page_inputs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/placeholder/*)
  add_custom_command(
    OUTPUT ${SKIFF_PAGE_BUILD}/dist.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${SKIFF_PAGE_DIST}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/src/app/placeholder ${SKIFF_PAGE_DIST}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/icons/skiffdrop.svg ${SKIFF_PAGE_DIST}/skiffdrop.svg
    COMMAND ${CMAKE_COMMAND} -E touch ${SKIFF_PAGE_BUILD}/dist.stamp
    DEPENDS ${skiff_page_inputs} ${CMAKE_SOURCE_DIR}/icons/skiffdrop.svg
    COMMENT "Staging the placeholder page"
    VERBATIM)
endif()
skiff_embed_files(skiffdrop_page_files embedded_page_files ${SKIFF_PAGE_DIST} DEPENDS ${SKIFF_PAGE_BUILD}/dist.stamp)

find_program(SKIFF_RSVG_CONVERT rsvg-convert REQUIRED)
set(SKIFF_ICON_SIZES 16 24 32 48 64 128 256 512)
set(SKIFF_ICON_ROOT ${CMAKE_BINARY_DIR}/icons/hicolor)
set(skiff_icon_pngs)
foreach(size ${SKIFF_ICON_SIZES})
  set(png ${SKIFF_ICON_ROOT}/${size}x${size}/apps/com.skiffdrop.harbor.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SKIFF_ICON_ROOT}/${size}x${size}/apps
    COMMAND ${SKIFF_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${CMAKE_SOURCE_DIR}/icons/skiffdrop.svg
    DEPENDS ${CMAKE_SOURCE_DIR}/icons/skiffdrop.svg
    VERBATIM)
  list(APPEND skiff_icon_pngs ${png})
endforeach()
skiff_embed_files(skiffdrop_icon_files embedded_icon_files ${SKIFF_ICON_ROOT} DEPENDS ${skiff_icon_pngs})
