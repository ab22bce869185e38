# Writes OUT, a C++ source that defines one accessor per MP3 file in NAMES
# (files PRESETS_DIR/<name>.mp3) returning the file's bytes.
# cmake -DPRESETS_DIR=... -DOUT=... -DNAMES="a;b" -P embed_voice_prompts.cmake
set(text "// Generated from ${PRESETS_DIR} by embed_voice_prompts.cmake; do not edit.\n")
string(APPEND text "#include \"speaker_assets_import/voice_prompts.hpp\"\n\nnamespace vk::speaker_assets_import::voice_prompts {\nnamespace {\n")
foreach(name IN LISTS NAMES)
  file(READ "${PRESETS_DIR}/${name}.mp3" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of 16 bytes (CMake's expressions have no repeat counts).
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  string(APPEND text "constexpr std::uint8_t ${name}_data[${byte_count}] = {\n${bytes}\n};\n")
endforeach()
string(APPEND text "}  // namespace\n\n")
foreach(name IN LISTS NAMES)
  string(APPEND text "std::span<const std::uint8_t> ${name}() { return ${name}_data; }\n")
endforeach()
string(APPEND text "\n}  // namespace vk::speaker_assets_import::voice_prompts\n")
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
