#pragma once

#include <juce_core/juce_core.h>

#include <memory>

// Reads the state blob that a host hands back from a project file: "VC2!", a
// little-endian length, that many bytes of UTF-8 XML text and a zero byte.
//
// The bytes come from a file anyone can send, and JUCE's XML parser recurses
// once per nesting level and expands document-type entities into themselves
// without end, so either overflows a host thread's stack. The text is therefore
// read by a strict scanner of our own first, and JUCE's parser only ever sees
// text that the scanner has accepted.
namespace HalvoState
{
    // Our own save is about 260 bytes of text with a nesting depth of two. The
    // bounds leave room for versions with many more parameters and for what
    // older or hand-edited projects add, and keep the work of one restore small.
    inline constexpr int maxTextBytes = 64 * 1024;
    inline constexpr int maxDepth = 8;

    // [any thread; the host's state thread in practice] The document in `data`
    // when it is a state of ours whose root has the type `rootType` in any letter
    // case; otherwise null. Reads nothing beyond `sizeInBytes`.
    std::unique_ptr<juce::XmlElement> read (const void* data, int sizeInBytes, const juce::Identifier& rootType);
}
