# Where JUCE 8 comes from, in order of preference:
#  1. HALVO_JUCE_DIR, an existing JUCE 8 tree given by whoever configures;
#  2. .deps/juce, Debian's juce 8.0.6 source package that scripts/fetch-juce-debian.sh unpacks;
#  3. JUCE 8.0.12 from JUCE's public repository (macOS and other systems).
set (HALVO_JUCE_DIR "" CACHE PATH "An existing JUCE 8 source tree to build against")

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
        GIT_TAG 8.0.12
        GIT_SHALLOW TRUE)
    FetchContent_MakeAvailable (JUCE)
endif()
