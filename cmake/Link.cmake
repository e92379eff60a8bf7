set (HALVO_LINK_SOURCES
    ${CMAKE_SOURCE_DIR}/plugin/ipc/TrymIPC.h
    ${CMAKE_SOURCE_DIR}/plugin/ipc/ShmRules.h
    ${CMAKE_SOURCE_DIR}/plugin/ipc/ChannelLink.h
    ${CMAKE_SOURCE_DIR}/plugin/ipc/ChannelLink.cpp
    ${CMAKE_SOURCE_DIR}/plugin/ipc/ChannelReattach.h
    ${CMAKE_SOURCE_DIR}/plugin/ipc/ChannelReattach.cpp
    ${CMAKE_SOURCE_DIR}/plugin/ipc/ChannelClaims.h
    ${CMAKE_SOURCE_DIR}/plugin/ipc/ChannelClaims.cpp
    ${CMAKE_SOURCE_DIR}/plugin/ipc/MappingGuard.h
    ${CMAKE_SOURCE_DIR}/plugin/ipc/MappingGuard.cpp)

# halvo_link: the link as this system needs it. halvo_link_macos_rules (tests
# only, Linux): the same sources with macOS's shared-memory rules compiled in, for
# running under the layer in tests/macos that gives Linux those rules.
function (halvo_add_link_library target)
    add_library (${target} STATIC ${HALVO_LINK_SOURCES})
    target_include_directories (${target} PUBLIC "${CMAKE_SOURCE_DIR}/plugin")
    target_compile_options (${target} PRIVATE -Wall -Wextra)
    if (CMAKE_SYSTEM_NAME STREQUAL "Linux")
        target_link_libraries (${target} PUBLIC rt)
    endif()
endfunction()

halvo_add_link_library (halvo_link)
