#!/usr/bin/python3
"""A stand-in for Spotify's desktop program in the tests of spotify_play. It is one program per
session, as Spotify is: started again as `spotify ADDRESS` (the way Spotify's desktop entry opens
spotify: addresses) it hands the address to the running one over the session bus and ends. The
running one shows a window "Spotify" with a side bar and, once a search address arrives, the
results as list rows with a Play button each, all on the accessibility bus.

The results come from the JSON file named by SPOTIFY_STAND_IN_ROWS: a list of [title, artist].
What happens is appended to the file named by SPOTIFY_STAND_IN_LOG, one JSON object a line:
{"shown": PID} once the window is drawn, {"opened": ADDRESS} for each address handed over, and
{"pressed": TITLE} when a Play button is pressed. It quits by itself after five minutes, so that
nothing outlives a test that could not end it.
"""
import json
import os

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402

LOG = os.environ["SPOTIFY_STAND_IN_LOG"]


def note(record):
    with open(LOG, "a", encoding="utf-8") as log:
        log.write(json.dumps(record) + "\n")


def labelled_row(title, child):
    """A list row whose accessible name is its title."""
    row = Gtk.ListBoxRow()
    row.get_accessible().set_name(title)
    row.add(child)
    return row


def result_row(title, artist):
    box = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=12)
    play = Gtk.Button(label="▶")
    # What a screen reader hears, as the real app's web page labels it.
    play.get_accessible().set_name(f"Play {title} by {artist}")
    play.connect("clicked", lambda _b: note({"pressed": title}))
    box.pack_start(play, False, False, 0)
    box.pack_start(Gtk.Label(label=title), False, False, 0)
    box.pack_start(Gtk.Label(label=artist), False, False, 0)
    return labelled_row(title, box)


class StandIn(Gtk.Application):
    def __init__(self):
        super().__init__(application_id="org.pimu.tests.SpotifyStandIn",
                         flags=Gio.ApplicationFlags.HANDLES_COMMAND_LINE)
        self.results = None

    def do_startup(self):
        Gtk.Application.do_startup(self)
        window = Gtk.ApplicationWindow(application=self, title="Spotify")
        window.set_default_size(1000, 600)
        box = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=0)
        side = Gtk.ListBox()
        side.set_size_request(200, -1)
        for name in ("Home", "Search", "Your Library"):
            side.add(labelled_row(name, Gtk.Label(label=name)))
        self.results = Gtk.ListBox()
        box.pack_start(side, False, False, 0)
        box.pack_start(self.results, True, True, 0)
        window.add(box)
        window.connect("map-event", lambda *_: note({"shown": os.getpid()}) and False)
        window.show_all()
        GLib.timeout_add_seconds(300, self.quit)

    def do_command_line(self, command_line):
        for address in command_line.get_arguments()[1:]:
            note({"opened": address})
            self.show_results()
        return 0

    def show_results(self):
        for old in self.results.get_children():
            self.results.remove(old)
        with open(os.environ["SPOTIFY_STAND_IN_ROWS"], encoding="utf-8") as f:
            for title, artist in json.load(f):
                self.results.add(result_row(title, artist))
        self.results.show_all()


if __name__ == "__main__":
    import sys

    sys.exit(StandIn().run(sys.argv))
