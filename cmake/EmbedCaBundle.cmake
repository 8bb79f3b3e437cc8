# The agent verifies its gateway against a bundle of public roots delivered
# with it, never against the host's store at run time.  The bundle is taken
# from Debian's ca-certificates when the agent is built and compiled in.
set(TOLVANE_CA_SOURCE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of public root certificates embedded into the agent")
if(NOT EXISTS "${TOLVANE_CA_SOURCE}")
  message(FATAL_ERROR "CA bundle ${TOLVANE_CA_SOURCE} not found; run scripts/setup")
endif()
set(TOLVANE_CA_BUNDLE_CPP "${CMAKE_CURRENT_BINARY_DIR}/generated/ca_bundle_data.cpp")
add_custom_command(
  OUTPUT "${TOLVANE_CA_BUNDLE_CPP}"
  COMMAND ${CMAKE_COMMAND} -DINPUT=${TOLVANE_CA_SOURCE} -DOUTPUT=${TOLVANE_CA_BUNDLE_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/WriteCaBundle.cmake
  DEPENDS "${TOLVANE_CA_SOURCE}" ${CMAKE_CURRENT_SOURCE_DIR}/cmake/WriteCaBundle.cmake
  COMMENT "Embedding the public root certificate bundle")
