#!/usr/bin/python3
"""A test SMTP peer on loopback (127.0.0.1 unless told), driven by testing/smtp_server.cc.

The first line on stdin is a JSON configuration; the server then runs until
stdin reaches its end (the test process closed it or died). Stdout carries
one JSON object per line: {"port": N} once listening, then
{"mail": {"seq", "mail_from", "rcpt_to", "data" (base64 of the exact bytes)}}
for every message accepted. The reply to its final "." waits until the test
side has recorded the mail and answered with the line "ack <seq>" on stdin,
so a client that holds the reply knows the test can see the mail. The line
"fault <name>" switches the fault for the mails that follow, answered with
{"fault": name} on stdout; "password <new>" changes the password that AUTH
takes from then on, answered with {"password": <number of changes>}. "stop"
closes the listening socket and every live connection, as a mail server
that went away does (a connection is refused), and "resume" listens again on
the same port; each is answered with {"listening": true or false}. Each
request put off for later (the faults "greet_421" and "defer_451_at_rcpt",
and the sign-ins "continue_then_close_at_auth" cuts off) is told as
{"deferred": <number so far>}.
"""

import asyncio
import base64
import json
import logging
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def read_config():
    line = b""
    while not line.endswith(b"\n"):
        chunk = os.read(0, 1)
        if not chunk:
            sys.exit("smtp_server: no configuration on stdin")
        line += chunk
    return json.loads(line)


class Handler:
    def __init__(self, cfg, loop):
        self.fault = cfg["fault"]
        self.late_reply = float(cfg.get("late_reply", 65))
        self.loop = loop
        self.seq = 0
        self.acks = {}  # seq -> future, set when the test side has the mail
        self.deferrals = 0

    def deferred(self):
        self.deferrals += 1
        emit({"deferred": self.deferrals})

    def acked(self, seq):
        fut = self.acks.pop(seq, None)
        if fut is not None and not fut.done():
            fut.set_result(None)

    async def record(self, envelope):
        self.seq += 1
        seq = self.seq
        fut = self.loop.create_future()
        self.acks[seq] = fut
        emit({"mail": {
            "seq": seq,
            "mail_from": envelope.mail_from,
            "rcpt_to": list(envelope.rcpt_tos),
            "data": base64.b64encode(envelope.original_content).decode("ascii"),
        }})
        # Bounded only so that a test side that died cannot hold the
        # server; its end of stdin closing stops the server anyway.
        try:
            await asyncio.wait_for(fut, 60)
        except asyncio.TimeoutError:
            self.acks.pop(seq, None)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.fault == "refuse_second_rcpt" and envelope.rcpt_tos:
            return "550 5.1.1 Second recipient refused"
        if self.fault == "defer_451_at_rcpt":
            # Grey listing: the sender is to come back later.
            self.deferred()
            return "451 4.7.1 Greylisted, try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.fault == "reject_554_after_data":
            return "554 5.6.0 Message rejected"
        if self.fault == "reject_552_size_after_data":
            return "552 5.3.4 Message size exceeds fixed limit"
        if self.fault == "reject_554_rate_limit_after_data":
            # A permanent refusal whose words speak of a rate.
            return "554 5.7.1 Message rejected: sending rate limit exceeded"
        await self.record(envelope)
        if self.fault == "drop_after_data":
            # The message is taken but the client never hears so: the case
            # where a sender cannot know whether it went out.
            server.transport.close()
        if self.fault == "hold_reply_after_data":
            # The message is taken and the reply waits until the client is
            # gone (a test kills it): a sender that dies before it learns
            # that its mail went out.
            while not server.transport.is_closing():
                await asyncio.sleep(0.05)
        if self.fault == "slow_reply_after_data":
            # The message is taken and its answer is on its way: a sender
            # that stops now has not heard it yet.
            await asyncio.sleep(1.0)
        if self.fault == "late_reply_after_data":
            # The message is taken and the server takes its time before it
            # answers for it (a scan, a relay), as servers may for minutes.
            await asyncio.sleep(self.late_reply)
        return "250 2.0.0 OK queued"


class FaultySMTP(SMTP):
    """The server, and the faults that need more of its exchange than a
    handler hook is told of."""

    async def smtp_AUTH(self, arg):
        if self.event_handler.fault == "continue_then_close_at_auth" and self._tls_protocol is not None:
            # A continuation with nothing in it, and the connection gone
            # before any answer to the sign-in.
            self.event_handler.deferred()
            await self.push("334 ")
            self.transport.close()
            return
        return await super().smtp_AUTH(arg)


class Greet421(asyncio.Protocol):
    """A server too busy to take a session: it greets with 421 and closes."""

    def __init__(self, handler):
        self.handler = handler

    def connection_made(self, transport):
        self.transport = transport
        self.handler.deferred()
        transport.write(b"421 4.3.2 Service not available, try again later\r\n")
        transport.close()


class Stall(asyncio.Protocol):
    """Accepts and reads, never answers."""

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        pass


def main():
    # aiosmtpd reports handler failures through logging; they go to stderr,
    # which the test side keeps in the server's log file.
    logging.basicConfig(level=logging.INFO)
    cfg = read_config()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cfg["cert_file"], cfg["key_file"])
    starttls = cfg["starttls"] and not cfg["implicit_tls"]
    user = cfg["user"].encode()
    password = cfg["password"].encode()

    password_changes = 0

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user and auth_data.password == password)
        # handled=False lets aiosmtpd send its own 535 on failure.
        return AuthResult(success=ok, handled=False)

    handler = Handler(cfg, loop)

    def smtp():
        return FaultySMTP(
            handler,
            hostname="localhost",
            tls_context=tls if starttls else None,
            # With STARTTLS on offer, AUTH waits for TLS as on a real
            # submission port; otherwise it is taken as it comes.
            auth_require_tls=starttls,
            auth_required=cfg["require_auth"],
            authenticator=authenticator,
            data_size_limit=cfg["max_size"] or None,
            loop=loop,
        )

    if cfg["fault"] == "stall":
        make, server_tls = Stall, None
    else:
        make, server_tls = smtp, (tls if cfg["implicit_tls"] else None)
    live = []  # the protocols of connections made, for "stop"

    def factory():
        proto = Greet421(handler) if handler.fault == "greet_421" else make()
        live.append(proto)
        return proto

    host = cfg.get("host", "127.0.0.1")
    server = loop.run_until_complete(loop.create_server(factory, host=host, port=0, ssl=server_tls))
    port = server.sockets[0].getsockname()[1]

    pending = b""

    def stop():
        nonlocal server
        if server is not None:
            server.close()
            server = None
        for proto in live:
            transport = getattr(proto, "transport", None)
            if transport is not None:
                transport.abort()
        live.clear()

    async def resume():
        nonlocal server
        if server is None:
            server = await loop.create_server(factory, host=host, port=port, ssl=server_tls, reuse_address=True)
        emit({"listening": True})

    def on_stdin():
        nonlocal pending, password, password_changes
        chunk = os.read(0, 4096)
        if not chunk:
            loop.stop()
            return
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            words = line.split()
            if len(words) == 2 and words[0] == b"ack" and words[1].isdigit():
                handler.acked(int(words[1]))
            elif len(words) == 2 and words[0] == b"fault":
                handler.fault = words[1].decode("ascii", "replace")
                emit({"fault": handler.fault})
            elif len(words) == 2 and words[0] == b"password":
                password = words[1]
                password_changes += 1
                emit({"password": password_changes})
            elif words == [b"stop"]:
                stop()
                emit({"listening": False})
            elif words == [b"resume"]:
                loop.create_task(resume())

    loop.add_reader(0, on_stdin)
    emit({"port": port})
    loop.run_forever()
    if server is not None:
        server.close()


if __name__ == "__main__":
    main()
