#!/usr/bin/python3
"""A small media player for the tests: it owns a media-player name on the session bus (MPRIS,
org.mpris.MediaPlayer2.Player) and plays a list of tracks by the clock without any sound.

Usage: mpris_test_player.py BUS_NAME_SUFFIX [ART_URL]

Every call it takes is written to standard output as one JSON line {"call": name, "args": [...]},
after a first line {"ready": true} once the name is owned. Lines read on standard input change
the player as a user would in the player's own window: {"do": "next"}, {"do": "pause"},
{"do": "play"}, {"do": "seek", "seconds": 40}, {"do": "unload"} (nothing loaded: empty metadata,
stopped, until the next "next"), {"do": "quit"}; {"do": "count"} answers how often its state was
asked for.
"""
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PLAYER = "org.mpris.MediaPlayer2.Player"
ROOT = "org.mpris.MediaPlayer2"
PROPS = "org.freedesktop.DBus.Properties"
PATH = "/org/mpris/MediaPlayer2"

ART = sys.argv[2] if len(sys.argv) > 2 else ""
TRACKS = [
    ("/com/spotify/track/first", "Rainy Jazz", ["Tavi Orlen", "Mo Kest"], "Night Rooms", 215_000_000),
    ("/com/spotify/track/second", "Second Song", ["Lu Ferra"], "Daylight", 180_000_000),
    ("/com/spotify/ad/third", "Advert", ["Someone"], "", 30_000_000),
]


def say(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Player(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.index = 0
        self.playing = False
        self.base_us = 0  # the position when the clock was last read
        self.since = time.monotonic()
        self.shuffle = False
        self.loop = "None"
        self.volume = 0.72
        self.reads = 0  # GetAll calls: each is one look of a watcher
        self.loaded = True

    def position_us(self):
        if self.playing:
            return self.base_us + int((time.monotonic() - self.since) * 1e6)
        return self.base_us

    def set_position(self, us):
        self.base_us = max(0, us)
        self.since = time.monotonic()

    def set_playing(self, playing):
        self.set_position(self.position_us())
        self.playing = playing

    def metadata(self):
        if not self.loaded:
            return dbus.Dictionary({}, signature="sv")
        track_id, title, artists, album, length = TRACKS[self.index]
        meta = {
            "mpris:trackid": dbus.ObjectPath(track_id),
            "xesam:title": title,
            "xesam:artist": dbus.Array(artists, signature="s"),
            "xesam:album": album,
            "mpris:length": dbus.Int64(length),
        }
        if ART:
            meta["mpris:artUrl"] = ART + str(self.index)
        return dbus.Dictionary(meta, signature="sv")

    def player_props(self):
        return {
            "PlaybackStatus": "Stopped" if not self.loaded else "Playing" if self.playing else "Paused",
            "LoopStatus": self.loop,
            "Shuffle": dbus.Boolean(self.shuffle),
            "Volume": dbus.Double(self.volume),
            "Position": dbus.Int64(self.position_us()),
            "Metadata": self.metadata(),
            "Rate": dbus.Double(1.0),
            "MinimumRate": dbus.Double(1.0),
            "MaximumRate": dbus.Double(1.0),
            "CanGoNext": True,
            "CanGoPrevious": True,
            "CanPlay": True,
            "CanPause": True,
            "CanSeek": True,
            "CanControl": True,
        }

    def unload(self):
        self.loaded = False
        self.playing = False
        self.set_position(0)

    def skip(self, step):
        self.loaded = True
        self.index = (self.index + step) % len(TRACKS)
        self.set_position(0)

    @dbus.service.method(PLAYER)
    def PlayPause(self):
        say({"call": "PlayPause", "args": []})
        self.set_playing(not self.playing)

    @dbus.service.method(PLAYER)
    def Play(self):
        say({"call": "Play", "args": []})
        self.set_playing(True)

    @dbus.service.method(PLAYER)
    def Pause(self):
        say({"call": "Pause", "args": []})
        self.set_playing(False)

    @dbus.service.method(PLAYER)
    def Next(self):
        say({"call": "Next", "args": []})
        self.skip(1)

    @dbus.service.method(PLAYER)
    def Previous(self):
        say({"call": "Previous", "args": []})
        self.skip(-1)

    @dbus.service.method(PLAYER, in_signature="ox")
    def SetPosition(self, track_id, us):
        say({"call": "SetPosition", "args": [str(track_id), int(us)]})
        if str(track_id) == TRACKS[self.index][0]:
            self.set_position(int(us))

    @dbus.service.method(PLAYER, in_signature="x")
    def Seek(self, offset):
        say({"call": "Seek", "args": [int(offset)]})
        self.set_position(self.position_us() + int(offset))

    @dbus.service.method(PLAYER, in_signature="s")
    def OpenUri(self, uri):
        say({"call": "OpenUri", "args": [str(uri)]})

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        if iface == PLAYER:
            return self.player_props()[name]
        return self.root_props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        if iface == PLAYER:
            self.reads += 1
            return self.player_props()
        return self.root_props()

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, iface, name, value):
        if isinstance(value, dbus.Boolean):
            shown = bool(value)
        elif isinstance(value, dbus.Double):
            shown = float(value)
        else:
            shown = str(value)
        say({"call": "Set", "args": [name, shown]})
        if name == "Shuffle":
            self.shuffle = bool(value)
        elif name == "LoopStatus":
            self.loop = str(value)
        elif name == "Volume":
            self.volume = min(1.0, max(0.0, float(value)))

    def root_props(self):
        return {"Identity": "Test Player", "CanQuit": False, "CanRaise": False, "HasTrackList": False}


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    player = Player(bus)
    name = dbus.service.BusName("org.mpris.MediaPlayer2." + sys.argv[1], bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def on_line(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        order = json.loads(line)
        what = order.get("do")
        if what == "quit":
            loop.quit()
            return False
        if what == "next":
            player.skip(1)
        elif what == "pause":
            player.set_playing(False)
        elif what == "play":
            player.set_playing(True)
        elif what == "unload":
            player.unload()
        elif what == "seek":
            player.set_position(int(order["seconds"] * 1e6))
        if what == "count":
            say({"done": what, "reads": player.reads})
            return True
        say({"done": what})
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_line)
    say({"ready": True, "name": str(name.get_name())})
    loop.run()


if __name__ == "__main__":
    main()
