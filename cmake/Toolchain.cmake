find_program (CCACHE_PROGRAM ccache)
if (CCACHE_PROGRAM)
    set (CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    set (CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# HALVO_SANITIZER: "thread" or "address" (address also turns on undefined-behaviour
# checks). Everything in the build, JUCE included, is instrumented alike.
set (HALVO_SANITIZER "" CACHE STRING "Sanitizer to build with: thread, address, or empty")

if (HALVO_SANITIZER STREQUAL "thread")
    add_compile_options (-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options (-fsanitize=thread)
elseif (HALVO_SANITIZER STREQUAL "address")
    add_compile_options (-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options (-fsanitize=address,undefined)
    # With clang the same build carries coverage for libFuzzer, so the fuzz
    # targets explore JUCE's parsing code as well as ours.
    if (CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        add_compile_options (-fsanitize=fuzzer-no-link)
        set (HALVO_FUZZING ON)
    endif()
elseif (NOT HALVO_SANITIZER STREQUAL "")
    message (FATAL_ERROR "HALVO_SANITIZER must be thread, address or empty")
endif()
