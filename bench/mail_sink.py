#!/usr/bin/env python3
"""The benchmark's mail sink: an SMTP server on 127.0.0.1:PORT that accepts
every message and keeps only a count (written to COUNT_FILE twice a second
and on SIGTERM), so that the sink costs little beside the service. Usage: mail_sink.py PORT COUNT_FILE"""
import asyncio
import signal
import sys

messages = 0


class Session(asyncio.Protocol):
    def connection_made(self, transport):
        self.t = transport
        self.buf = b""
        self.data = False
        transport.write(b"220 bench sink\r\n")

    def data_received(self, chunk):
        global messages
        self.buf += chunk
        while True:
            if self.data:
                end = self.buf.find(b"\r\n.\r\n")
                if end < 0:
                    return
                self.buf = self.buf[end + 5:]
                self.data = False
                messages += 1
                self.t.write(b"250 OK\r\n")
                continue
            line, sep, rest = self.buf.partition(b"\r\n")
            if not sep:
                return
            self.buf = rest
            verb = line[:4].upper()
            if verb in (b"EHLO", b"HELO"):
                self.t.write(b"250-bench\r\n250-8BITMIME\r\n250 SIZE 10485760\r\n")
            elif verb == b"DATA":
                self.data = True
                self.buf = b"\r\n" + self.buf  # the terminator may follow an empty message
                self.t.write(b"354 go on\r\n")
            elif verb == b"QUIT":
                self.t.write(b"221 bye\r\n")
                self.t.close()
                return
            else:
                self.t.write(b"250 OK\r\n")


async def main(port, count_file):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Session, "127.0.0.1", port)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    while not stop.done():
        write_count(count_file)
        await asyncio.wait([stop], timeout=0.5)
    server.close()
    write_count(count_file)


def write_count(count_file):
    with open(count_file, "w") as f:
        f.write(f"{messages}\n")


asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
