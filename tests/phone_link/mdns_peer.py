"""A phone on the local network looking for computers, with python3-zeroconf.

Started in a network namespace of its own (unshare -n): it says "namespace", waits for the veth
end the test hands it, takes the address given as its argument, then browses for the phone link's
service type and prints one JSON line per service that appears (resolved: port, host, TXT in wire
order, addresses) or goes (its goodbye). With a second argument it first holds a service of that
name itself, as another computer on the network would. It ends when its standard input closes.
"""
import json
import socket
import subprocess
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceListener, Zeroconf

SERVICE_TYPE = "_nimbar._tcp.local."


def say(obj):
    print(json.dumps(obj), flush=True)


def txt_entries(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


class Listener(ServiceListener):
    def add_service(self, zc, type_, name):
        info = zc.get_service_info(type_, name, timeout=20000)
        if info is None:
            say({"event": "unresolved", "name": name})
            return
        say({"event": "added", "name": name, "port": info.port, "host": info.server,
             "txt": txt_entries(info.text), "addresses": info.parsed_addresses()})

    def remove_service(self, zc, type_, name):
        say({"event": "removed", "name": name})

    def update_service(self, zc, type_, name):
        pass


def main():
    address = sys.argv[1]
    print("namespace", flush=True)
    deadline = time.monotonic() + 60
    while subprocess.run(["ip", "link", "show", "veth1"], capture_output=True).returncode != 0:
        if time.monotonic() > deadline:
            say({"event": "no veth end"})
            return
        time.sleep(0.05)
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", address + "/24", "dev", "veth1"],
                ["ip", "link", "set", "veth1", "up"]):
        subprocess.run(cmd, check=True)
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    if len(sys.argv) > 2:
        held = ServiceInfo(SERVICE_TYPE, sys.argv[2] + "." + SERVICE_TYPE, addresses=[socket.inet_aton(address)],
                           port=1234, server="peer-phone.local.")
        zc.register_service(held)
        say({"event": "held", "name": held.name})
    ServiceBrowser(zc, SERVICE_TYPE, Listener())
    say({"event": "browsing"})
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait()
    zc.close()


main()
