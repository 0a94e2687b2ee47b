#!/usr/bin/env python3
"""A fake Internet Gateway Device for the UPnP tests, standard library only.

Prints "<ssdp port> <http port>" on its first line, then each event it records (one line each, as
it happens: "SEARCH <st>", "GET <path>", "SOAP <SOAPAction> <action> <arguments>"), and serves
until stdin closes.
Options: --ssdp-port N, --bind ADDR, --external ADDR, --location-host HOST (a LOCATION naming
another host than the sender), --control-host HOST (a control URL on another host), --hold-add.
GET /drop forgets every mapping; GET /release
answers a held AddPortMapping; GET /send?size=N sends an N-byte datagram to the last searcher.
"""
import argparse
import html
import http.server
import re
import socket
import sys
import threading

WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"
mappings = {}
lock = threading.Lock()
searcher = []  # (socket, address) of the last search
add_released = threading.Event()


def record(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def device_xml(control_host):
    control = "/ctl" if not control_host else "http://%s:1/ctl" % control_host
    return ("<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
            "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>\n"
            "<deviceList><device><deviceList><device><serviceList><service>\n"
            "<serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>\n"
            "<SCPDURL>/scpd.xml</SCPDURL><controlURL>%s</controlURL>\n"
            "</service></serviceList></device></deviceList></device></deviceList></device>\n"
            "</root>\n" % (WANIP, control))


SCPD = ("<?xml version=\"1.0\"?>\n<scpd><actionList>" + "".join(
    "<action><name>%s</name></action>" % a for a in (
        "GetExternalIPAddress", "AddPortMapping", "GetSpecificPortMappingEntry",
        "DeletePortMapping")) + "</actionList></scpd>\n")


def envelope(action, values):
    inner = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values)
    return ("<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
            "<s:Body><u:%sResponse xmlns:u=\"%s\">%s</u:%sResponse></s:Body></s:Envelope>\n"
            % (action, WANIP, inner, action))


FAULT = ("<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
         "</s:Fault></s:Body></s:Envelope>\n")


def make_handler(opts):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body, ctype="text/xml"):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            if not self.close_connection:
                # Said outright: a client may close after a reply that does not say it.
                self.send_header("Connection", "keep-alive")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path.startswith("/send?size="):
                size = int(self.path.split("=")[1])
                sock, sender = searcher[-1]
                text = "HTTP/1.1 200 OK\r\nST: x\r\nX-PAD: "
                sock.sendto((text + "p" * (size - len(text) - 4) + "\r\n\r\n").encode(), sender)
                return self.reply(200, "", "text/plain")
            if self.path == "/release":
                add_released.set()
                return self.reply(200, "", "text/plain")
            if self.path == "/drop":
                with lock:
                    mappings.clear()
                return self.reply(200, "", "text/plain")
            record("GET " + self.path)
            if self.path == "/desc.xml":
                return self.reply(200, device_xml(opts.control_host))
            if self.path == "/scpd.xml":
                return self.reply(200, SCPD)
            self.reply(404, "")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
            # Arguments in wire order; control points differ in how they declare namespaces.
            args = [(k, html.unescape(v)) for k, v in
                    re.findall(r"<(New\w+)>([^<]*)</New\w+>", body)]
            record("SOAP %s %s %s" % (self.headers.get("SOAPAction"), action,
                                      " ".join("%s=%s" % a for a in args)))
            values = dict(args)
            key = (values.get("NewExternalPort"), values.get("NewProtocol"))
            with lock:
                if action == "GetExternalIPAddress":
                    return self.reply(200, envelope(action, [("NewExternalIPAddress", opts.external)]))
                if action == "AddPortMapping":
                    if opts.hold_add:
                        lock.release()
                        add_released.wait(60)
                        lock.acquire()
                    mappings[key] = values
                    return self.reply(200, envelope(action, []))
                if action == "GetSpecificPortMappingEntry":
                    entry = mappings.get(key)
                    if entry is None:
                        return self.reply(500, FAULT)
                    return self.reply(200, envelope(action, [
                        ("NewInternalPort", entry["NewInternalPort"]),
                        ("NewInternalClient", entry["NewInternalClient"]),
                        ("NewEnabled", "1"), ("NewPortMappingDescription",
                                              entry["NewPortMappingDescription"]),
                        ("NewLeaseDuration", "0")]))
                if action == "DeletePortMapping":
                    if mappings.pop(key, None) is None:
                        return self.reply(500, FAULT)
                    return self.reply(200, envelope(action, []))
            self.reply(500, FAULT)

    return Handler


def ssdp_loop(sock, opts, http_port):
    while True:
        data, sender = sock.recvfrom(2048)
        text = data.decode(errors="replace")
        st = ""
        for line in text.split("\r\n"):
            if line.upper().startswith("ST:"):
                st = line[3:].strip()
        record("SEARCH " + st)
        with lock:
            searcher.append((sock, sender))
        host = opts.location_host or sender[0]
        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\nUSN: uuid:fake::%s\r\n"
                  "EXT:\r\nSERVER: fake/1.0 UPnP/1.0 fake/1.0\r\nLOCATION: http://%s:%d/desc.xml\r\n\r\n"
                  % (st, st, host, http_port))
        sock.sendto(answer.encode(), sender)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ssdp-port", type=int, default=0)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--external", default="198.51.100.7")
    p.add_argument("--location-host", default="")
    p.add_argument("--control-host", default="")
    p.add_argument("--hold-add", action="store_true", help="answer AddPortMapping after GET /release")
    opts = p.parse_args()
    server = http.server.ThreadingHTTPServer((opts.bind, 0), make_handler(opts))
    http_port = server.server_address[1]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("" if opts.bind == "0.0.0.0" else opts.bind, opts.ssdp_port))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=ssdp_loop, args=(sock, opts, http_port), daemon=True).start()
    print(sock.getsockname()[1], http_port, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
