# The environment of tests under AddressSanitizer and UndefinedBehaviorSanitizer.
#
# - LeakSanitizer skips the leaks of cmake/lsan.supp, which are in system
#   libraries.
# - SDL draws the window with its software renderer. With the default OpenGL
#   renderer SDL loads Mesa's driver and unloads it when the window closes;
#   the driver's own leftover allocations are then reported with stacks into
#   an unloaded library, which can be neither judged nor suppressed. The
#   window code is the same for both renderers (it falls back to software).
# - UndefinedBehaviorSanitizer prints where a fault happened.
set(KAVIO_SANITIZER_ENV
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp"
    "UBSAN_OPTIONS=print_stacktrace=1"
    "SDL_RENDER_DRIVER=software"
    "SDL_FRAMEBUFFER_ACCELERATION=0")

# Gives the tests gtest_discover_tests finds in `target` that environment.
# They are only known when ctest starts, so a script run after discovery sets
# it (gtest_discover_tests' own PROPERTIES would split the list apart).
function(kavio_sanitizer_env target)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_sanitizer_env.cmake")
    file(WRITE "${script}"
        "if(${target}_TESTS)\n"
        "    set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT \"${KAVIO_SANITIZER_ENV}\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
