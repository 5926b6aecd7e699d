# cmake -DINPUT=bundle.pem -DOUTPUT=root_certificates.cpp -P embed_root_certificates.cmake
# Writes the bundle as a byte array, so no compiler limit on string literals applies.

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable (CMake's regex has no {n}).
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include \"update/root_certificates.h\"\n\n"
"namespace skiff {\n\nnamespace {\n\n"
"const unsigned char kBundle[${size} + 1] = {\n${bytes}0x00};\n\n"
"}  // namespace\n\n"
"std::string_view built_in_root_certificates() {\n"
"  return std::string_view(reinterpret_cast<const char*>(kBundle), ${size});\n"
"}\n\n"
"}  // namespace skiff\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
