if (APPLE)
    set (HALVO_FORMATS AU VST3 Standalone)
else()
    set (HALVO_FORMATS VST3 LV2 Standalone)
endif()

set (HALVO_LV2_URI "https://halvo.audio/plugins/halvo-host")

juce_add_plugin (HalvoHost
    PRODUCT_NAME "HALVO HOST"
    PLUGIN_NAME "HALVO HOST"
    COMPANY_NAME "Halvo"
    COMPANY_WEBSITE "https://halvo.audio"
    BUNDLE_ID "audio.halvo.halvohost"
    VERSION 1.2.1
    PLUGIN_MANUFACTURER_CODE Halv
    PLUGIN_CODE Hvth
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    AU_EXPORT_PREFIX HalvoHostAU
    AU_MAIN_TYPE kAudioUnitType_Effect
    VST3_CATEGORIES Fx Tools
    LV2URI "${HALVO_LV2_URI}"
    COPY_PLUGIN_AFTER_BUILD FALSE
    FORMATS ${HALVO_FORMATS})

# The link's SIGBUS guard (plugin/ipc/MappingGuard.h) stays installed for the rest
# of the process, so the module that holds it must never be unloaded: a host that
# closes the plug-in would otherwise leave the handler pointing at freed code.
if (CMAKE_SYSTEM_NAME STREQUAL "Linux")
    foreach (format VST3 LV2)
        if (TARGET HalvoHost_${format})
            target_link_options (HalvoHost_${format} PRIVATE "LINKER:-z,nodelete")
        endif()
    endforeach()
endif()

target_sources (HalvoHost PRIVATE
    plugin/ChannelConnections.cpp
    plugin/PluginProcessor.cpp
    plugin/ReturnPath.cpp
    plugin/PluginEditor.cpp
    plugin/StateReader.cpp)

target_compile_definitions (HalvoHost
    PUBLIC
        # Debian's JUCE defines its own LV2 URI before JUCE's generated header is read.
        JucePlugin_LV2URI="${HALVO_LV2_URI}"
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_USE_FLAC=0
        JUCE_USE_OGGVORBIS=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_REPORT_APP_USAGE=0)

# A build that the real-host stage loads reports JUCE's assertions in the host's
# log, where the stage looks for them; other release builds leave them out.
if (HALVO_REAL_HOST_TESTS)
    target_compile_definitions (HalvoHost PUBLIC JUCE_LOG_ASSERTIONS=1)
endif()

target_link_libraries (HalvoHost
    PUBLIC
        halvo_link
    PRIVATE
        juce::juce_audio_utils
        juce::juce_recommended_config_flags
        juce::juce_recommended_warning_flags)

# HalvoHost is the one library that the plug-in formats, the tests, the tools and
# the benchmarks link. JUCE's modules are compiled into it once; those who link it
# get their headers and definitions through this target instead of compiling the
# modules again.
add_library (halvo_plugin_code INTERFACE)
target_link_libraries (halvo_plugin_code INTERFACE HalvoHost)
target_include_directories (halvo_plugin_code INTERFACE
    "${CMAKE_SOURCE_DIR}/plugin"
    $<TARGET_PROPERTY:HalvoHost,INCLUDE_DIRECTORIES>)
target_compile_definitions (halvo_plugin_code INTERFACE
    $<TARGET_PROPERTY:HalvoHost,COMPILE_DEFINITIONS>)
