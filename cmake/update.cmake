# Update check: the maker's host and verification key, and the root certificates the HTTPS
# client trusts, all fixed at build time. The certificate bundle is copied into a generated
# source so the program never reads the system's certificate store at run time.

set(SKIFF_UPDATE_HOST "skiffdrop.app" CACHE STRING
    "Host that serves the release manifest and the download page")
set(SKIFF_UPDATE_PUBLIC_KEY "Yqw7jXtizAfofRTwKeJtNhkHJCqISc/aS6Vxg35rIM4=" CACHE STRING
    "The maker's Ed25519 release-signing public key, standard base64 of 32 bytes")
set(SKIFF_UPDATE_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of root certificates built into the update check")

string(LENGTH "${SKIFF_UPDATE_PUBLIC_KEY}" skiff_update_key_length)
if(NOT skiff_update_key_length EQUAL 44 OR NOT SKIFF_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "SKIFF_UPDATE_PUBLIC_KEY must be 44 characters of standard base64 (32 bytes)")
endif()
if(NOT SKIFF_UPDATE_HOST MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "SKIFF_UPDATE_HOST must be a bare host name")
endif()
# The page links only to this host; the page build reads it from here (cmake/page.cmake).
set_property(TARGET skiffdrop_core PROPERTY SKIFF_UPDATE_HOST "${SKIFF_UPDATE_HOST}")
if(NOT EXISTS "${SKIFF_UPDATE_CA_BUNDLE}")
  message(FATAL_ERROR "Root certificate bundle not found: ${SKIFF_UPDATE_CA_BUNDLE} (install ca-certificates)")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/update/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/update/build_config.h @ONLY)

set(SKIFF_UPDATE_CA_SOURCE ${CMAKE_BINARY_DIR}/generated/update/root_certificates.cpp)
add_custom_command(
  OUTPUT ${SKIFF_UPDATE_CA_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${SKIFF_UPDATE_CA_BUNDLE} -DOUTPUT=${SKIFF_UPDATE_CA_SOURCE}
          -P ${CMAKE_CURRENT_LIST_DIR}/update/embed_root_certificates.cmake
  DEPENDS ${SKIFF_UPDATE_CA_BUNDLE} ${CMAKE_CURRENT_LIST_DIR}/update/embed_root_certificates.cmake
  COMMENT "Embedding root certificates for the update check"
  VERBATIM)
target_sources(skiffdrop_core PRIVATE ${SKIFF_UPDATE_CA_SOURCE})
