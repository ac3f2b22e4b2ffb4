// What a desktop adds to its shell, handed to start-up (src/app/) to join to the application.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/secrets.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/tray.hpp"

namespace pimu::platform {

class Calendar;
class Accessibility;
class Computer;
class Input;
class ScreenCapture;
class WindowPlacer;
class MediaPlayer;
class AudioInput;
class OutputVolume;
class FrontWindowReader;
class WindowActivator;

// What a desktop adds to its shell. Every part may be missing: without global shortcuts every
// binding is "unsupported", without a tray factory the icon is one that nobody sees, without a
// window control the shell's own windows are used, without file drops nothing is recorded, without
// a front-window reader nothing is in front, without a keyring the secret store keeps its keys in
// secrets.json.
struct DesktopParts {
    std::shared_ptr<platform::GlobalShortcuts> global_shortcuts;
    platform::TrayFactory tray;
    // Makes the window and exit service; `exit` ends the main loop with a status.
    std::function<std::shared_ptr<platform::AppControl>(std::function<void(int)> exit)> app_control;
    // Hands the paths of every drop of files on the window `label` to `receiver` (main thread).
    std::function<void(std::string_view label, std::function<void(const std::vector<std::string>&)> receiver)>
        file_drops;
    // Brings other programs' windows to the front (open_session); registered as a managed state.
    std::shared_ptr<platform::WindowActivator> window_activator;
    // Reads the window in front and the selection (the chat's screen line); registered as a
    // managed state, the headless reader (nothing in front) when missing.
    std::shared_ptr<platform::FrontWindowReader> front_window_reader;
    // What the agent's tools act on (apps, sound, Wi-Fi, clipboard...); registered as a managed
    // state. Without it those tools answer that there is no desktop to act on.
    std::shared_ptr<platform::Computer> computer;
    // The user's calendar and task list (the create_event, create_reminder and daily_brief tools,
    // the meeting nudges); registered as a managed state. Without it they answer that the calendar
    // is not available.
    std::shared_ptr<platform::Calendar> calendar;
    // What the screen tools read, press, type with, capture and move windows with; each
    // registered as a managed state. Without one (a desktop that gives no such route) the tools
    // that need it answer that they are not available on this system.
    std::shared_ptr<platform::Accessibility> accessibility;
    std::shared_ptr<platform::Input> input;
    std::shared_ptr<platform::ScreenCapture> screen_capture;
    std::shared_ptr<platform::WindowPlacer> window_placer;
    // The music player the island shows (Spotify over the session bus); registered as a managed
    // state. Without it the Spotify commands find no player: nothing is sent, controls answer false.
    std::shared_ptr<platform::MediaPlayer> media_player;
    // The microphones and the output volume of voice mode. Without them voice mode never starts
    // and the volume is never lowered.
    std::shared_ptr<platform::AudioInput> audio_input;
    std::shared_ptr<platform::OutputVolume> output_volume;
    // Opens the desktop's keyring for the secret store; start-up registers the store with it.
    secrets::KeyringOpener keyring;
};

}  // namespace pimu::platform
