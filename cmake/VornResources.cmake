# Embeds files into an executable at build time; the program finds them by type and name without regard to
# case (platform/resource.h).
#
#   vorn_resources(NAME <target> TYPE <type> <file> [AS <name>] <file>... [TYPE <type> ...]
#                  [DEPENDS <targets...>])
#
# Makes the object library <target>: link it into each executable that needs the resources (an object
# library's objects are linked only into its direct consumers). A file is embedded under its file name
# unless AS names it otherwise; files made by the build are fine when DEPENDS names the targets that make
# them. Each resource is followed by one zero byte that its size does not count, so a text can be read as a
# C string.

if(CMAKE_SCRIPT_MODE_FILE)
  # Build-time step: writes the source that embeds the manifest's files (one "type|name|path" per line).
  file(STRINGS ${MANIFEST} entries)
  set(asm "")
  set(table "")
  set(index 0)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 type)
    list(GET fields 1 name)
    list(GET fields 2 path)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "resource ${name}: ${path} does not exist")
    endif()
    file(SIZE ${path} size)
    if(size GREATER 4294967295)
      message(FATAL_ERROR "resource ${name}: ${path} is larger than 4 GiB")
    endif()
    string(MAKE_C_IDENTIFIER "${SET}" set_id)
    set(symbol vorn_res_${set_id}_${index})
    string(APPEND asm "    \".balign 16\\n.globl ${symbol}\\n.hidden ${symbol}\\n${symbol}:\\n\"\n"
                      "    \".incbin \\\"${path}\\\"\\n.byte 0\\n\"\n")
    string(APPEND table "extern \"C\" const unsigned char ${symbol}[];\n"
                        "const platform::EmbeddedResource kResource${index} = {\"${type}\", \"${name}\", ${symbol}, ${size}u};\n"
                        "__attribute__((used, section(\"vorn_resources\"))) const platform::EmbeddedResource* const kEntry${index} =\n"
                        "    &kResource${index};\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE ${OUTPUT}.new
    "// Made by the build from ${MANIFEST}.\n"
    "#include \"platform/resource.h\"\n\n"
    "asm(\".section .rodata.vorn_res,\\\"a\\\"\\n\"\n${asm}    \".previous\\n\");\n\n"
    "namespace {\n${table}}  // namespace\n")
  file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUTPUT}.new)
  return()
endif()

set(VORN_RESOURCES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(vorn_resources)
  cmake_parse_arguments(PARSE_ARGV 0 A "" "NAME" "")
  set(type "")
  set(lines "")
  set(files "")
  set(depends "")
  set(mode files)
  set(words ${A_UNPARSED_ARGUMENTS})
  list(LENGTH words count)
  set(i 0)
  while(i LESS count)
    list(GET words ${i} word)
    math(EXPR i "${i} + 1")
    if(word STREQUAL "TYPE" OR word STREQUAL "AS")
      if(NOT i LESS count)
        message(FATAL_ERROR "vorn_resources(${A_NAME}): ${word} needs a value")
      endif()
      list(GET words ${i} value)
      math(EXPR i "${i} + 1")
      if(word STREQUAL "TYPE")
        set(type ${value})
        set(mode files)
      else()
        list(POP_BACK lines)
        list(APPEND lines "${type}|${value}|${last}")
      endif()
    elseif(word STREQUAL "DEPENDS")
      set(mode depends)
    elseif(mode STREQUAL "depends")
      list(APPEND depends ${word})
    else()
      if(type STREQUAL "")
        message(FATAL_ERROR "vorn_resources(${A_NAME}): ${word} comes before any TYPE")
      endif()
      get_filename_component(last ${word} ABSOLUTE)
      if(last MATCHES "[\"\\\\|]")
        message(FATAL_ERROR "vorn_resources(${A_NAME}): the path ${last} holds a character it cannot embed")
      endif()
      get_filename_component(name ${last} NAME)
      list(APPEND lines "${type}|${name}|${last}")
      list(APPEND files ${last})
    endif()
  endwhile()

  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.resources)
  string(REPLACE ";" "\n" text "${lines}")
  file(CONFIGURE OUTPUT ${manifest} CONTENT "${text}\n" @ONLY)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.resources.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DOUTPUT=${output} -DSET=${A_NAME} -P ${VORN_RESOURCES_SCRIPT}
    DEPENDS ${manifest} ${files} ${depends} ${VORN_RESOURCES_SCRIPT}
    COMMENT "Embedding the resources of ${A_NAME}"
    VERBATIM)
  add_library(${A_NAME} OBJECT ${output})
  # .incbin reads the files when the source is assembled: rebuild it whenever one changes.
  set_source_files_properties(${output} PROPERTIES OBJECT_DEPENDS "${files}")
  target_link_libraries(${A_NAME} PUBLIC platform)
  if(depends)
    add_dependencies(${A_NAME} ${depends})
  endif()
endfunction()
