#!/usr/bin/python3
"""Local stand-in of the Kiv cloud service, for tests and the demo.

Runs with Debian's python3 and its python3-websockets (an RFC 6455 server we
did not write), on loopback only. It opens, each on a free port unless told:

  ws      WebSocket over plain TCP
  wss     WebSocket over TLS, one port per --tls NAME=CERT:KEY (e.g. a good
          certificate, one from another authority, one for another name, an
          expired one: standin/make_certs.sh makes them at test time)
  raw     a raw TCP server for broken upgrades and hand-made frames
          (/fragments[/<ms>]: a message of empty continuation frames, one
          every <ms>, that never ends); a TLS client there gets the first
          --tls certificate's handshake trickled one byte a second
  silent  accepts connections and never answers (upgrade or TLS handshake)

and prints one JSON line with the ports, e.g.
  {"ws": 41000, "wss": {"good": 41001}, "raw": 41002, "silent": 41003}

Which scenario serves a connection is chosen by the request path: the first
path segment names the scenario, the rest are its arguments
(ws://127.0.0.1:P/close/1000/bye). A path whose first segment names no
scenario goes to the --scenario default with the whole path as arguments, so
the demo can use any cloud URL path. Scenarios are plain async functions
registered with @scenario(name) (or @raw_scenario for the raw port); the
cloud protocol adds its services' commands and events the same way.

More scenarios live in modules of their own: every standin/scenarios/*.py
is loaded at start (and any --load FILE); such a module registers with
`from kiv_standin import scenario, Conn` and the same decorators, or
with @upgrade_hook, an async function of the request path awaited before
each upgrade is answered (the cloud protocol's "holdconnect" holds
upgrades so, and answers the plain requests that release them). Conn has
helpers for the cloud protocol: recv_command() answers the next text
message parsed as JSON, and send_event() sends one event in the service's
shape (header with message id, name, namespace, status, status text, task
id; then the payload).

Every upgrade, message, close and raw client frame is appended as one JSON
line to the --record file (flushed at once), for the test to assert on.

When --token is given, an upgrade whose X-KIV-Token differs gets 403.

The stand-in ends by itself once the process that started it (--parent, by
default its parent at start-up) has ended.

  /usr/bin/python3 standin/kiv_standin.py --record rec.jsonl \
      [--tls good=server.pem:server.key ...] [--token T] [--scenario echo] [--parent PID]
"""

import argparse
import asyncio
import base64
import binascii
import hashlib
import http
import importlib.util
import itertools
import json
import os
import uuid
import signal
import ssl
import sys

import websockets
import websockets.exceptions

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
STATUS_OK = 20000000
STATUS_OK_TEXT = "Gateway:SUCCESS:Success."
LOOPBACK = "127.0.0.1"
# Large enough for the transport's biggest frames; the client bounds its own.
MAX_MESSAGE = 64 * 1024 * 1024
REQUEST_LIMIT = 65536
READ_TIMEOUT_S = 30
# How slowly the trickling servers answer: one byte per this many seconds.
TRICKLE_S = 1.0
# The first byte of a TLS ClientHello (a handshake record).
TLS_HANDSHAKE_RECORD = b"\x16"
RAW_TLS = None  # the raw port's TLS server context (first --tls certificate)
# The stand-in lives no longer than the process that started it (a test, or
# the script of one): a test killed by its time-out or a fault cannot stop
# it. Its pid comes with --parent; without it, the parent at start-up.
STARTED_BY = os.getppid()
PARENT_POLL_S = 0.2

SCENARIOS = {}
RAW_SCENARIOS = {}
UPGRADE_HOOKS = []
_conn_ids = itertools.count(1)


def scenario(name):
    """Registers an async handler(conn) for WebSocket connections."""
    def register(fn):
        SCENARIOS[name] = fn
        return fn
    return register


def upgrade_hook(fn):
    """Registers an async fn(path) awaited before a WebSocket upgrade is
    answered (after the token check): it may hold the upgrade back, or
    answer the request itself with an HTTP (status, headers, body) that it
    returns instead of None (no upgrade follows)."""
    UPGRADE_HOOKS.append(fn)
    return fn


def raw_scenario(name):
    """Registers an async handler(raw) for the raw TCP port."""
    def register(fn):
        RAW_SCENARIOS[name] = fn
        return fn
    return register


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, **record):
        if self._file is None:
            return
        self._file.write(json.dumps(record, sort_keys=True) + "\n")
        self._file.flush()


RECORD = Recorder(None)


def describe(message):
    """The recorded form of one received message."""
    if isinstance(message, str):
        data = message.encode("utf-8", "surrogateescape")
        return {"type": "text", "len": len(data), "text": message[:4096],
                "sha1": hashlib.sha1(data).hexdigest()}
    return {"type": "binary", "len": len(message), "head": message[:64].hex(),
            "sha1": hashlib.sha1(message).hexdigest()}


class Conn:
    """One WebSocket connection as a scenario sees it."""

    def __init__(self, ws, args, tls_name):
        self.ws = ws
        self.id = next(_conn_ids)
        self.args = args
        self.tls = tls_name

    def record(self, event, **fields):
        RECORD.write(event=event, conn=self.id, **fields)

    async def recv(self):
        """The next message (recorded), or None once the client has closed."""
        try:
            message = await self.ws.recv()
        except websockets.exceptions.ConnectionClosed:
            return None
        self.record("message", **describe(message))
        return message

    async def send(self, message):
        await self.ws.send(message)

    async def recv_command(self):
        """The next text message as JSON (binary messages are skipped and
        recorded), or None once the client has closed."""
        while True:
            message = await self.recv()
            if message is None or isinstance(message, str):
                return None if message is None else json.loads(message)

    async def send_event(self, name, namespace, task_id, payload=None,
                         status=STATUS_OK, status_text=STATUS_OK_TEXT):
        """Sends one event; the status is a JSON integer, as clients expect."""
        event = {"header": {"message_id": uuid.uuid4().hex, "name": name, "namespace": namespace,
                            "status": status, "status_text": status_text, "task_id": task_id},
                 "payload": payload if payload is not None else {}}
        await self.ws.send(json.dumps(event, separators=(",", ":")))
        self.record("sent_event", name=name, namespace=namespace, status=status)

    async def drain(self):
        """Records every message until the client closes."""
        while await self.recv() is not None:
            pass


# ---- WebSocket scenarios ---------------------------------------------------

@scenario("echo")
async def echo(conn):
    """Sends every message back unchanged."""
    while True:
        message = await conn.recv()
        if message is None:
            return
        await conn.send(message)


@scenario("sink")
async def sink(conn):
    """Records messages, answers nothing."""
    await conn.drain()


@scenario("send")
async def send_sized(conn):
    """/send/<bytes>[/<bytes>...]: one binary message of each size
    (byte i is i % 251), then records until the client closes."""
    for size in conn.args:
        await conn.send(bytes(i % 251 for i in range(int(size))))
    await conn.drain()


@scenario("fragments")
async def fragments(conn):
    """/fragments/<text>...: one text message sent as one fragment per
    argument, with a ping between fragments; records the pongs."""
    pongs = []

    async def parts():
        for index, part in enumerate(conn.args):
            if index > 0:
                pongs.append(await conn.ws.ping(("between-%d" % index).encode()))
            yield part

    await conn.ws.send(parts())
    for waiter in pongs:
        await asyncio.wait_for(waiter, READ_TIMEOUT_S)
        conn.record("pong")
    await conn.drain()


@scenario("ping")
async def ping(conn):
    """/ping/<payload>: pings and records the pong."""
    payload = (conn.args[0] if conn.args else "").encode()
    await asyncio.wait_for(await conn.ws.ping(payload), READ_TIMEOUT_S)
    conn.record("pong", payload=payload.decode())
    await conn.drain()


@scenario("close")
async def close(conn):
    """/close/<code>/<reason>: closes the connection; the client's answer
    is recorded by the closing record."""
    code = int(conn.args[0]) if conn.args else 1000
    reason = conn.args[1] if len(conn.args) > 1 else ""
    await conn.ws.close(code, reason)


@scenario("silent")
async def silent(conn):
    """Upgrades, then never sends anything."""
    await conn.drain()


@scenario("drop")
async def drop(conn):
    """Upgrades, then vanishes: the TCP connection is torn down without a
    close, while the client may be sending."""
    conn.ws.transport.abort()


# ---- raw TCP scenarios -----------------------------------------------------

class Raw:
    """One raw TCP connection whose upgrade request has been read."""

    def __init__(self, reader, writer, path, headers):
        self.reader = reader
        self.writer = writer
        self.id = next(_conn_ids)
        parts = [p for p in path.split("/") if p]
        self.args = parts[1:]
        self.headers = headers

    def record(self, event, **fields):
        RECORD.write(event=event, conn=self.id, **fields)

    def accept_key(self):
        key = self.headers.get("sec-websocket-key", "")
        return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()

    async def respond(self, text):
        self.writer.write(text.encode("latin-1"))
        await self.writer.drain()

    def upgrade_answer(self, accept=None):
        return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                % (accept if accept is not None else self.accept_key()))

    async def upgrade(self, accept=None):
        await self.respond(self.upgrade_answer(accept))

    async def read_frames(self):
        """Decodes and records the client's frames until it closes."""
        while True:
            try:
                head = await self.reader.readexactly(2)
                length = head[1] & 0x7F
                if length == 126:
                    length = int.from_bytes(await self.reader.readexactly(2), "big")
                elif length == 127:
                    length = int.from_bytes(await self.reader.readexactly(8), "big")
                key = await self.reader.readexactly(4) if head[1] & 0x80 else b""
                data = await self.reader.readexactly(length)
            except (asyncio.IncompleteReadError, ConnectionError):
                self.record("raw_eof")
                return
            if key:
                data = bytes(b ^ key[i % 4] for i, b in enumerate(data))
            self.record("client_frame", fin=bool(head[0] & 0x80), opcode=head[0] & 0x0F,
                        masked=bool(key), key=key.hex(), len=length, payload=data[:256].hex())


@raw_scenario("status")
async def raw_status(raw):
    """/status/<code>[/<hex>]: answers that status instead of 101, with the
    reason phrase given as hex bytes (any bytes, control bytes included)."""
    code = raw.args[0] if raw.args else "403"
    reason = bytes.fromhex(raw.args[1]).decode("latin-1") if len(raw.args) > 1 else "Forbidden"
    await raw.respond("HTTP/1.1 %s %s\r\nContent-Length: 0\r\n\r\n" % (code, reason))


@raw_scenario("bad_accept")
async def raw_bad_accept(raw):
    await raw.upgrade(accept=base64.b64encode(b"0" * 20).decode())
    await raw.read_frames()


@raw_scenario("no_upgrade")
async def raw_no_upgrade(raw):
    """101 with the right key but without the Upgrade header."""
    await raw.respond("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % raw.accept_key())


@raw_scenario("headers")
async def raw_headers(raw):
    """/headers/<hex>: upgrades with more header lines after the usual ones,
    given as hex bytes (each line ending in CRLF), then records the client's
    frames until it closes."""
    extra = bytes.fromhex(raw.args[0]).decode("latin-1") if raw.args else ""
    await raw.respond("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n%s\r\n" % (raw.accept_key(), extra))
    await raw.read_frames()


@raw_scenario("long_status")
async def raw_long_status(raw):
    await raw.respond("HTTP/1.1 101 " + "x" * 400 + "\r\n\r\n")


@raw_scenario("hangup")
async def raw_hangup(raw):
    """Reads the upgrade request and closes without an answer."""


@raw_scenario("frames")
async def raw_frames(raw):
    """/frames/<hex>[/<hex>...]: upgrades, writes each hex chunk as given,
    then records the client's frames until it closes."""
    await raw.upgrade()
    for chunk in raw.args:
        raw.writer.write(binascii.unhexlify(chunk))
    await raw.writer.drain()
    await raw.read_frames()


@raw_scenario("frames_with_answer")
async def raw_frames_with_answer(raw):
    """/frames_with_answer/<hex>[/<hex>...]: the 101 answer and every hex
    chunk in one write (one segment: the first frames come with the answer),
    then hangs up without a close."""
    raw.writer.write(raw.upgrade_answer().encode("latin-1") +
                     b"".join(binascii.unhexlify(chunk) for chunk in raw.args))
    await raw.writer.drain()


@raw_scenario("frames_close")
async def raw_frames_close(raw):
    """/frames_close/<hex>...: like frames, then hangs up without a close."""
    await raw.upgrade()
    for chunk in raw.args:
        raw.writer.write(binascii.unhexlify(chunk))
    await raw.writer.drain()


@raw_scenario("trickle")
async def raw_trickle(raw):
    """/trickle[/<ms>]: a valid upgrade answer, one byte every <ms> (1000)."""
    delay = int(raw.args[0]) / 1000.0 if raw.args else TRICKLE_S
    answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % raw.accept_key()).encode()
    if not await trickle(raw.writer, answer, delay):
        return
    raw.record("raw_trickled")
    await raw.read_frames()


async def trickle(writer, data, delay):
    """Writes `data` one byte at a time; False once the client has gone."""
    for i in range(len(data)):
        if writer.is_closing():
            return False
        writer.write(data[i:i + 1])
        await writer.drain()
        await asyncio.sleep(delay)
    return True


@raw_scenario("fragments")
async def raw_fragments(raw):
    """/fragments[/<ms>]: upgrades, opens a text message and then sends an
    empty continuation frame every <ms> (100), never ending the message: the
    client receives data all the time (no receive time-out trips) but never
    a message. Records the client's frames until it closes."""
    delay = int(raw.args[0]) / 1000.0 if raw.args else 0.1
    await raw.upgrade()
    raw.writer.write(bytes([0x01, 0x00]))

    async def feed():
        while not raw.writer.is_closing():
            raw.writer.write(bytes([0x00, 0x00]))
            await raw.writer.drain()
            await asyncio.sleep(delay)

    task = asyncio.ensure_future(feed())
    try:
        await raw.read_frames()
    finally:
        task.cancel()


@raw_scenario("half_frame")
async def raw_half_frame(raw):
    """Upgrades, sends half of a 100-byte binary frame and hangs up."""
    await raw.upgrade()
    raw.writer.write(bytes([0x82, 100]) + b"h" * 50)
    await raw.writer.drain()


# ---- servers -----------------------------------------------------------------

def split_path(path):
    parts = [p for p in path.split("?")[0].split("/") if p]
    return parts


def make_ws_handler(default, tls_name):
    async def handler(ws, _path=None):
        parts = split_path(ws.path)
        if parts and parts[0] in SCENARIOS:
            fn, args = SCENARIOS[parts[0]], parts[1:]
        else:
            fn, args = SCENARIOS[default], parts
        conn = Conn(ws, args, tls_name)
        conn.record("upgrade", path=ws.path, tls=tls_name,
                    headers={k: v for k, v in ws.request_headers.raw_items()})
        try:
            await fn(conn)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            try:
                await asyncio.wait_for(ws.wait_closed(), READ_TIMEOUT_S)
            except asyncio.TimeoutError:
                pass
            conn.record("closed", code=ws.close_code, reason=ws.close_reason)
    return handler


def make_process_request(token, tls_name):
    async def process_request(path, headers):
        if token is not None and headers.get("X-KIV-Token", "") != token:
            RECORD.write(event="refused", path=path, tls=tls_name,
                         headers={k: v for k, v in headers.raw_items()})
            return (http.HTTPStatus.FORBIDDEN, [], b"forbidden\n")
        for hook in UPGRADE_HOOKS:
            response = await hook(path)
            if response is not None:
                return response
        return None
    return process_request


async def handle_raw(reader, writer):
    try:
        first = await asyncio.wait_for(reader.readexactly(1), READ_TIMEOUT_S)
        if first == TLS_HANDSHAKE_RECORD and RAW_TLS is not None:
            await handle_raw_tls(reader, writer, first)
            return
        request = first + await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), READ_TIMEOUT_S)
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError, ConnectionError):
        writer.close()
        return
    lines = request.decode("latin-1").split("\r\n")
    path = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "/"
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    raw = Raw(reader, writer, path, headers)
    raw.record("raw_request", path=path, headers=headers)
    fn = RAW_SCENARIOS.get(split_path(path)[0] if split_path(path) else "", raw_hangup)
    try:
        await fn(raw)
    except ConnectionError:
        pass
    finally:
        writer.close()


async def handle_raw_tls(reader, writer, first):
    """A TLS server whose handshake answers go out one byte a second."""
    RECORD.write(event="raw_tls_accept")
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = RAW_TLS.wrap_bio(incoming, outgoing, server_side=True)
    incoming.write(first)
    try:
        while True:
            try:
                tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            if not await trickle(writer, outgoing.read(), TRICKLE_S) or done:
                return
            data = await reader.read(4096)
            if not data:
                return
            incoming.write(data)
    except (ssl.SSLError, ConnectionError):
        pass
    finally:
        writer.close()


async def handle_silent(reader, writer):
    RECORD.write(event="silent_accept")
    try:
        while await reader.read(4096):
            pass
    except ConnectionError:
        pass
    writer.close()


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context


async def main(options):
    global RECORD, RAW_TLS
    RECORD = Recorder(options.record)
    if options.scenario not in SCENARIOS:
        sys.exit("unknown scenario %s" % options.scenario)

    def ws_server(port, tls_name, context):
        return websockets.serve(make_ws_handler(options.scenario, tls_name), options.host, port,
                                ssl=context, process_request=make_process_request(options.token, tls_name),
                                ping_interval=None, max_size=MAX_MESSAGE, compression=None)

    servers = [await ws_server(options.port, None, None)]
    ports = {"ws": servers[0].sockets[0].getsockname()[1], "wss": {}}
    for spec in options.tls:
        name, files = spec.split("=", 1)
        cert, key = files.split(":", 1)
        server = await ws_server(0, name, tls_context(cert, key))
        servers.append(server)
        if RAW_TLS is None:
            RAW_TLS = tls_context(cert, key)
        ports["wss"][name] = server.sockets[0].getsockname()[1]
    raw = await asyncio.start_server(handle_raw, options.host, 0, limit=REQUEST_LIMIT)
    silent_server = await asyncio.start_server(handle_silent, options.host, 0)
    ports["raw"] = raw.sockets[0].getsockname()[1]
    ports["silent"] = silent_server.sockets[0].getsockname()[1]
    print(json.dumps(ports, sort_keys=True), flush=True)

    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    watcher = asyncio.get_running_loop().create_task(
        watch_parent(options.parent if options.parent is not None else STARTED_BY, stop))
    await stop
    watcher.cancel()


async def watch_parent(parent, stop):
    """Ends the stand-in once its parent has ended (the process is then
    handed to another parent: its parent pid changes)."""
    while not stop.done():
        if os.getppid() != parent:
            stop.set_result(None)
            return
        await asyncio.sleep(PARENT_POLL_S)


def load_scenarios(extra):
    """Loads standin/scenarios/*.py and the --load files; each registers its
    scenarios when imported."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenarios")
    paths = sorted(os.path.join(here, f) for f in os.listdir(here) if f.endswith(".py")) \
        if os.path.isdir(here) else []
    for path in paths + list(extra):
        name = "kiv_scenarios_" + os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Local stand-in of the Kiv cloud service")
    parser.add_argument("--host", default=LOOPBACK, help="address to listen on (loopback)")
    parser.add_argument("--port", type=int, default=0, help="the ws port (0: a free one)")
    parser.add_argument("--tls", action="append", default=[], metavar="NAME=CERT:KEY",
                        help="serve wss on a further port with this certificate")
    parser.add_argument("--token", default=None, help="the access token upgrades must carry")
    parser.add_argument("--record", default=None, help="JSON-lines file of what was received")
    parser.add_argument("--scenario", default="echo", help="scenario for unregistered paths")
    parser.add_argument("--load", action="append", default=[], metavar="FILE",
                        help="a further module of scenarios")
    parser.add_argument("--parent", type=int, default=None, metavar="PID",
                        help="the starting process: the stand-in ends when it ends")
    return parser.parse_args(argv)


if __name__ == "__main__":
    # Scenario modules import this file as "kiv_standin": let them find this
    # very module (and its registries), not a second copy.
    sys.modules.setdefault("kiv_standin", sys.modules[__name__])
    OPTIONS = parse_args(sys.argv[1:])
    load_scenarios(OPTIONS.load)
    asyncio.run(main(OPTIONS))
