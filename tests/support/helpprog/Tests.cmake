# End-to-end checks of the help test program: every help printer, the
# version text, parse errors and a response file, compared byte for byte.
set(helpprog_dir "${CMAKE_CURRENT_SOURCE_DIR}/helpprog")
set(helpprog_expected "${helpprog_dir}/expected")

# Standard output is written as bytes on every platform (no carriage
# returns), so the standard-output comparisons are RAW; standard error
# carries the platform's line ends.
foreach(printer help help-hidden help-list help-list-hidden)
  vexa_e2e_test(support_helpprog_${printer} PROGRAM support_helpprog
    ARGS --${printer} STDOUT "${helpprog_expected}/${printer}.txt" EXIT 0
    RAW LABELS support)
endforeach()
# "-h" is "--help", single dashes are accepted, and the help options act at
# once, whatever follows them.
vexa_e2e_test(support_helpprog_h PROGRAM support_helpprog
  ARGS -h STDOUT "${helpprog_expected}/help.txt" EXIT 0 RAW LABELS support)
vexa_e2e_test(support_helpprog_help_first PROGRAM support_helpprog
  ARGS -help -no-such-option STDOUT "${helpprog_expected}/help.txt" EXIT 0
  RAW LABELS support)

vexa_e2e_test(support_helpprog_unknown PROGRAM support_helpprog
  ARGS --verbos STDERR "${helpprog_expected}/unknown.err" EXIT 1
  LABELS support)
vexa_e2e_test(support_helpprog_errors PROGRAM support_helpprog
  ARGS -jobs=x -o a -o b --help=false -check=bogus -zzz
  STDERR "${helpprog_expected}/errors.err" EXIT 1 LABELS support)
vexa_e2e_test(support_helpprog_run PROGRAM support_helpprog
  ARGS in1 -O2 -Ifoo -I bar -v -passes=a,,b -jobs 0x10 -o out
       --print-options -- -in2
  STDOUT "${helpprog_expected}/run.out" EXIT 0 RAW LABELS support)
vexa_e2e_test(support_helpprog_response_file PROGRAM support_helpprog
  ARGS "@${helpprog_dir}/args.rsp" last
  STDOUT "${helpprog_expected}/response.out" EXIT 0 RAW LABELS support)

add_test(NAME support_helpprog_version
  COMMAND "${CMAKE_COMMAND}"
    "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
    "-DPROGRAM=$<TARGET_FILE:support_helpprog>"
    "-DEXPECTED=${helpprog_expected}/version.in"
    "-DWEB_ADDRESS=${VEXA_WEB_ADDRESS}"
    "-DVERSION=${VEXA_VERSION_TEXT}"
    -P "${helpprog_dir}/CheckVersion.cmake")
set_tests_properties(support_helpprog_version PROPERTIES
  LABELS "e2e;support" ENVIRONMENT "${VEXA_TEST_ENVIRONMENT}" TIMEOUT ${VEXA_TEST_TIMEOUT})
