"""A stand-in for the Discord desktop program's local IPC for end-to-end
tests: a Unix socket server at <folder>/discord-ipc-0 that answers the
handshake with a READY dispatch and every command with Discord's echo of it
(same nonce), and keeps every frame it receives. With `stall`, it takes
the handshake and then answers nothing more.
"""

import json
import os
import queue
import socket
import struct
import threading


class FakeDiscord:
    def __init__(self, folder, stall=False):
        self.path = os.path.join(folder, "discord-ipc-0")
        self.stall = stall
        self.frames = queue.Queue()
        self.all = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock.bind(self.path)
        self.sock.listen(4)
        self.closed = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._connection, args=(conn,), daemon=True).start()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    @staticmethod
    def _send(conn, opcode, payload):
        body = json.dumps(payload).encode()
        conn.sendall(struct.pack("<II", opcode, len(body)) + body)

    def _connection(self, conn):
        with conn:
            while True:
                head = self._read(conn, 8)
                if head is None:
                    return
                opcode, length = struct.unpack("<II", head)
                body = self._read(conn, length)
                if body is None:
                    return
                payload = json.loads(body)
                self.all.append((opcode, payload))
                self.frames.put((opcode, payload))
                if opcode == 2:
                    return
                if opcode == 0:
                    self._send(conn, 1, {"cmd": "DISPATCH", "evt": "READY", "nonce": None,
                                         "data": {"v": 1, "user": {"id": "1", "username": "fake"}}})
                elif not self.stall:
                    self._send(conn, 1, {"cmd": payload.get("cmd"), "evt": None, "nonce": payload.get("nonce"),
                                         "data": payload.get("args", {}).get("activity")})

    def next_frame(self, timeout=90):
        """The next frame received: (opcode, payload)."""
        return self.frames.get(timeout=timeout)

    def close(self):
        self.closed = True
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)
