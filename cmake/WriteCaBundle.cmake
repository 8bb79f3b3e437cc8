# Writes INPUT (a PEM file) as a C++ byte array into OUTPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}"
  "// Generated at build time from ${INPUT}.\n"
  "#include <cstddef>\n"
  "namespace tolvane::platform {\n"
  "extern const unsigned char k_ca_bundle_data[];\n"
  "extern const std::size_t k_ca_bundle_size;\n"
  "const unsigned char k_ca_bundle_data[] = {${bytes}};\n"
  "const std::size_t k_ca_bundle_size = ${size};\n"
  "}\n")
