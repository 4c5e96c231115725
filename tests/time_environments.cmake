# More runs of the time and text suites, each under a fixed time zone and
# locale. The Windows back end takes both from the environment only when the
# process starts (under Wine: TZ, LANG and LC_ALL of the Unix side), so each
# setting is a ctest run of its own; the Linux layer would follow changes made
# inside one process as well.
function(zarvo_time_run suite tag)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PROPERTIES")
  zarvo_test_cases(${suite} ${suite}.${tag} ENVIRONMENT ${arg_UNPARSED_ARGUMENTS} PROPERTIES ${arg_PROPERTIES})
endfunction()

set(zarvo_c_locale --unset=LC_ALL --unset=LC_TIME LANG=C)
set(zarvo_us_locale --unset=LC_ALL --unset=LC_TIME LANG=en_US.UTF-8)

if(TARGET date_time_test)
  foreach(zone UTC Asia/Tokyo America/New_York Europe/Berlin)
    string(REPLACE "/" "_" tag ${zone})
    zarvo_time_run(date_time_test ${tag} TZ=${zone} ${zarvo_c_locale})
  endforeach()
endif()

if(TARGET date_text_test)
  zarvo_time_run(date_text_test C_UTC TZ=UTC ${zarvo_c_locale})
  zarvo_time_run(date_text_test en_US_UTC TZ=UTC ${zarvo_us_locale})
  zarvo_time_run(date_text_test en_US_Asia_Tokyo TZ=Asia/Tokyo ${zarvo_us_locale})
  zarvo_time_run(date_text_test en_US_America_New_York TZ=America/New_York LC_ALL=en_US.UTF-8)

  # German from the C library's locale sources, built into the build tree (no
  # system change), shows how the Linux layer derives a locale's pictures.
  find_program(ZARVO_LOCALEDEF localedef)
  if(ZARVO_BACKEND STREQUAL "posix" AND ZARVO_LOCALEDEF AND EXISTS /usr/share/i18n/locales/de_DE)
    set(locales ${CMAKE_CURRENT_BINARY_DIR}/locales)
    # localedef reports warnings of the sources through its exit status.
    add_test(NAME date_text_test.de_DE_data
      COMMAND sh -c "mkdir -p '${locales}' && '${ZARVO_LOCALEDEF}' -c -i de_DE -f UTF-8 '${locales}/de_DE.UTF-8' >/dev/null 2>&1; test -f '${locales}/de_DE.UTF-8/LC_TIME'")
    set_tests_properties(date_text_test.de_DE_data PROPERTIES
      TIMEOUT ${ZARVO_TEST_TIMEOUT} LABELS unit FIXTURES_SETUP zarvo_german_locale)
    zarvo_time_run(date_text_test de_DE TZ=Europe/Berlin LOCPATH=${locales}
      --unset=LC_ALL --unset=LC_TIME LANG=de_DE.UTF-8
      LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_locpath.supp
      PROPERTIES FIXTURES_REQUIRED zarvo_german_locale)
  endif()
endif()
