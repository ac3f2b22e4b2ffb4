# The two string catalog documents are compiled into the core. The pages read the same files.
set(PIMU_CATALOG_DOCUMENTS
  main_document ${PROJECT_SOURCE_DIR}/web/i18n/strings.json
  second_document ${PROJECT_SOURCE_DIR}/web/i18n/strings-extra.json)
while(PIMU_CATALOG_DOCUMENTS)
  list(POP_FRONT PIMU_CATALOG_DOCUMENTS symbol input)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/i18n_${symbol}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=pimu::i18n::embedded
            -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(pimu_core_objects PRIVATE ${output})
  set_source_files_properties(${output} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endwhile()
