"""An independent mDNS peer (python3-zeroconf) for the namespace tests.

browse:  prints one JSON line per resolved or removed _tovik._tcp service until stdin closes.
publish NAME IP PORT PROPS_JSON: registers the service, prints "registered", withdraws it when a
line arrives on stdin, prints "unregistered".
"""
import json
import socket
import sys

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_tovik._tcp.local."


def browse(zc):
    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            print(json.dumps({"removed": name}), flush=True)
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            return
        print(json.dumps({
            "name": name,
            "port": info.port,
            "server": info.server,
            "text": info.text.hex(),
            "addresses": info.parsed_addresses(),
        }), flush=True)

    ServiceBrowser(zc, TYPE, handlers=[on_change])
    sys.stdin.read()


def publish(zc, name, ip, port, props):
    info = ServiceInfo(TYPE, name + "." + TYPE, addresses=[socket.inet_aton(ip)], port=int(port),
                       properties=json.loads(props), server=name + ".local.")
    zc.register_service(info)
    print("registered", flush=True)
    sys.stdin.readline()
    zc.unregister_service(info)
    print("unregistered", flush=True)


def main():
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    try:
        if sys.argv[1] == "browse":
            browse(zc)
        else:
            publish(zc, *sys.argv[2:6])
    finally:
        zc.close()


if __name__ == "__main__":
    main()
