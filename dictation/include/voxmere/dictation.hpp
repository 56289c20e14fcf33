// dictation: what one dictation carries on its way, shared by the recognition core
// (voxmere_core.hpp) and the controller that runs it: the recording that goes in, the stages it
// reports, and the delivered text that comes out. Plain values, no dependencies, so that the
// controller's seams build where the core itself is not built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace voxmere::dictation {

// One finished recording: frames x channels interleaved samples in [-1, 1].
struct Recording {
    std::vector<float> samples;
    int sample_rate = 16000;
    int channels = 1;
};

// What the core reports while it carries out a dictation.
enum class Stage : std::uint8_t { transcribing, done, error };

// Where a dictated text ended up.
enum class Destination : std::uint8_t {
    focused_window,  // typed (or pasted) into it
    clipboard,       // the window would have dropped our input (it runs elevated), or the
                     // formatting failed: the text waits on the clipboard for the user to paste
    nowhere,         // the formatting failed and the clipboard refused the text too
};

// A dictation's outcome: the delivered text without its trailing space (empty after an action
// or for an empty transcript), and where it went.
struct DeliveredText {
    std::string text;
    Destination destination = Destination::focused_window;
    // What the dictation took, for the log: the recording's length, the recognition (the
    // speech model and the formatter) and the typing (or the action's keystrokes), in seconds.
    double recording_seconds = 0;
    double recognition_seconds = 0;
    double typing_seconds = 0;
    // The formatter's failure (its error description), when it failed: text is then the
    // recognised text unformatted, left on the clipboard (or nowhere), never typed.
    std::string format_error;
    // An action name that the core does not carry out; nothing was typed for it.
    std::string unknown_action;
    // The formatter's files that were present but unusable, one line each.
    std::vector<std::string> file_problems;
    // Speech that the voice filter left out as too quiet to be the user's: how many spans, the
    // loudest one's active level and the floor (dBFS), and whether nothing else was heard.
    int quiet_spans = 0;
    double quiet_loudest_dbfs = 0;
    double quiet_floor_dbfs = 0;
    bool only_quiet_speech = false;
};

}  // namespace voxmere::dictation
