# The CPUs each test keeps busy: ctest's PROCESSORS, the -j slots it takes, so that the tests
# side by side ask no more CPU time than the job is given. ctest runs a test that asks more
# slots than -j gives alone.
#
# One row per group of tests: a regular expression over ctest's names (gtest's Suite.Case, the
# other entries' own names), then the CPUs; the first row that matches counts, and a test no
# row matches takes one. The CPUs are the CPU seconds per wall second of the entry run alone,
# rounded up, its harness's servers counted (scripts/measure-test-cpu.sh REGEX measures them;
# measure again after changing what a test records: its frame rate and size set the
# encoder's work).
#
# Read twice: by CMake for the entries it registers (tolvar_weigh_directory's deferred call),
# and by ctest for the gtest cases, which are known only once their binary has been built
# (the include file that call writes, which runs after gtest's own).
# Measured on 8 CPUs that other work kept at a load of 20 to 50, so lower bounds: a recording's
# wall seconds are its own, the CPU seconds it got may fall short.
set(TOLVAR_TEST_CPUS
  # The black-box tests of the executable and the README's example: each records (recording
  # 1.99, the README's example 1.51, the frame-rate table with three serves at once 1.39; the
  # command-line test, which does not, 0.89).
  "^tolvar_recorder_(recording|files|window_pictures|signals|stops|muxer_faults|frame_rates)_test$" 2
  "^tolvar_recorder_(phases_display|phases_reader_cut|phases_signals|phases_muxer)_test$" 2
  "^tolvar_recorder_(socket_start|libobs_wedge|libobs_shutdown_wedge)_test$" 2
  "^tolvar_readme_example_test$" 2
  # OBS-layer and recorder cases that encode a recording (a parameterised suite's name comes
  # after its instantiation's and a slash): 1.22 to 1.31 measured, those that start libobs and
  # encode nothing 0.65 to 0.88. Three: with two, three of them beside with-load.sh 2 fell
  # so far behind that libobs ended their encoders.
  "^([A-Za-z]+/)?(OutputTest|OutputReleaseTest|StopThenReleaseTest|RecordingTest)\\." 3
  "^([A-Za-z]+/)?(LibobsStoppedAnsweringTest|RecorderPipelineTest)\\." 3
)

# Gives each of the tests named its row's PROCESSORS (in the directory they were added in).
function(tolvar_weigh_tests)
  foreach(test IN LISTS ARGN)
    set(rows ${TOLVAR_TEST_CPUS})
    while(rows)
      list(POP_FRONT rows pattern cpus)
      if(test MATCHES "${pattern}")
        set_tests_properties("${test}" PROPERTIES PROCESSORS ${cpus})
        break()
      endif()
    endwhile()
  endforeach()
endfunction()
