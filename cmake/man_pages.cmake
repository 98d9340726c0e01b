# The manual pages: scdoc sources beside what they describe, roff in the
# build, compressed as Debian installs them.
if(NOT VELLOR_MAN_PAGES OR WIN32)
  return()
endif()
find_program(SCDOC_PROGRAM scdoc)
if(NOT SCDOC_PROGRAM)
  message(FATAL_ERROR "scdoc builds the manual pages: scripts/install-packages installs it "
                      "(or configure with -DVELLOR_MAN_PAGES=OFF)")
endif()
find_program(GZIP_PROGRAM gzip REQUIRED)

# SOURCE: NAME.SECTION.scd; the page goes to the package of COMPONENT.
function(vellor_man_page source component)
  get_filename_component(page ${source} NAME_WLE)
  string(REGEX REPLACE "^(.*)\\.([0-9])$" "\\1;\\2" name_and_section ${page})
  list(GET name_and_section 0 name)
  list(GET name_and_section 1 section)
  set(roff ${CMAKE_BINARY_DIR}/man/${page})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
  add_custom_command(OUTPUT ${roff}.gz
    COMMAND sh -c "\"$0\" <\"$1\" >\"$2\"" ${SCDOC_PROGRAM} ${source} ${roff}
    COMMAND ${GZIP_PROGRAM} -9nf ${roff}
    DEPENDS ${source}
    COMMENT "Manual page ${name}(${section})"
    VERBATIM)
  add_custom_target(man_page_${name} ALL DEPENDS ${roff}.gz)
  install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
