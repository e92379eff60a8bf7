// Opens the editor in a real top-level window (run it under Xvfb), lets the
// window system paint it, and writes two pictures into the given folder: the
// screen's pixels of that window and the same editor rendered off-screen. The
// check that calls this compares them; the README's screenshot comes from here.

#include "PluginEditor.h"

#include <X11/Xlib.h>
#include <cstdlib>

namespace juce::detail { bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); }

namespace
{
void pump (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out);
}
}

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: editor_window_shot OUTPUT_FOLDER\n");
        return 2;
    }
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    // A host installs a forgiving X error handler for its plug-ins; without a
    // window manager some of the atoms JUCE sets do not exist, and Xlib's default
    // handler would end the program over it.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    juce::ScopedJuceInitialiser_GUI juce;
    int result = 0;
    {
        // A steady picture: prepared, connected, and levels that do not move.
        HalvoHostProcessor processor;
        processor.prepareToPlay (48000.0, 512);
        processor.appConnected.store (true);
        processor.inputPeakL.store (0.42f);
        processor.inputPeakR.store (0.3f);
        processor.outputPeakL.store (0.7f);
        processor.outputPeakR.store (0.95f);

        std::unique_ptr<HalvoHostEditor> editor (dynamic_cast<HalvoHostEditor*> (processor.createEditor()));
        editor->timerCallback();

        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);
        pump (1500);

        const auto screenFile = folder.getChildFile ("window.png");
        const auto command = "import -window root -crop 300x420+0+0 +repage '" + screenFile.getFullPathName() + "'";
        if (std::system (command.toRawUTF8()) != 0)
        {
            std::fprintf (stderr, "screen capture failed: %s\n", command.toRawUTF8());
            result = 1;
        }

        if (! writePng (editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f), folder.getChildFile ("offscreen.png")))
            result = 1;

        editor->removeFromDesktop();
        editor.reset();
    }
    return result;
}
