# Where JUCE 8 comes from, in order of preference:
#  1. HALVO_JUCE_DIR, an existing JUCE 8 tree given by whoever configures;
#  2. .deps/juce, Debian's juce 8.0.6 source package that scripts/fetch-juce-debian.sh unpacks;
#  3. JUCE 8.0.6 from JUCE's public repository (macOS and other systems): the
#     version every test here runs on, so that a Mac build is the JUCE the tests
#     vouch for. HALVO_JUCE_TAG picks another (a newer Xcode may need one).
set (HALVO_JUCE_DIR "" CACHE PATH "An existing JUCE 8 source tree to build against")
set (HALVO_JUCE_TAG "8.0.6" CACHE STRING "The JUCE release fetched where no tree is given")

if (HALVO_JUCE_DIR STREQUAL "" AND EXISTS "${CMAKE_SOURCE_DIR}/.deps/juce/CMakeLists.txt")
    set (HALVO_JUCE_DIR "${CMAKE_SOURCE_DIR}/.deps/juce" CACHE PATH "" FORCE)
endif()

if (NOT HALVO_JUCE_DIR STREQUAL "")
    message (STATUS "JUCE from ${HALVO_JUCE_DIR}")
    add_subdirectory ("${HALVO_JUCE_DIR}" "${CMAKE_BINARY_DIR}/juce" EXCLUDE_FROM_ALL)
else()
    include (FetchContent)
    FetchContent_Declare (JUCE
        GIT_REPOSITORY https://github.com/juce-framework/JUCE.git
        GIT_TAG ${HALVO_JUCE_TAG}
        GIT_SHALLOW TRUE)
    FetchContent_MakeAvailable (JUCE)
endif()
