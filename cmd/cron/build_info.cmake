# Writes build_info.cpp with the time of the build, as the date command prints it by default.
execute_process(COMMAND date OUTPUT_VARIABLE now OUTPUT_STRIP_TRAILING_WHITESPACE)
file(WRITE "${OUT}.tmp" "#include \"cmd/cron/build_info.h\"\n\nnamespace cmd::cron {\n\nconst char* const kVersion = \"${VERSION}\";\nconst char* const kBuildTime = \"${now}\";\n\n}  // namespace cmd::cron\n")
file(RENAME "${OUT}.tmp" "${OUT}")
