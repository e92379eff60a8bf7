add_library (halvo_link STATIC
    plugin/ipc/TrymIPC.h
    plugin/ipc/ChannelLink.h
    plugin/ipc/ChannelLink.cpp
    plugin/ipc/ChannelClaims.h
    plugin/ipc/ChannelClaims.cpp)
target_include_directories (halvo_link PUBLIC "${CMAKE_SOURCE_DIR}/plugin")
target_compile_options (halvo_link PRIVATE -Wall -Wextra)
if (CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_libraries (halvo_link PUBLIC rt)
endif()
