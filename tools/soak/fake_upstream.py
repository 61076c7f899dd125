#!/usr/bin/env python3
"""A stand-in upstream LLM server for tools/soak.sh.

    fake_upstream.py PORT_FILE

Listens on 127.0.0.1 (a free port, written to PORT_FILE) and answers every
POST: a request whose body asks for a stream gets a chunked event stream of a
few delta events and [DONE], then the connection closes; any other gets a
chat completion whose content is a small JSON object (which also serves as
the analysis model's answer), and the connection stays open unless the
request asked to close it. Runs until killed.
"""
import json
import socket
import socketserver
import sys
import time

ANSWER = '{"keywords": "soak test", "description": "a request of the soak"}'


def completion(content):
    return json.dumps({
        "id": "chatcmpl-soak", "object": "chat.completion", "created": int(time.time()),
        "model": "fake", "choices": [{"index": 0, "finish_reason": "stop",
                                      "message": {"role": "assistant", "content": content}}],
    }).encode()


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def event(content):
    body = json.dumps({"choices": [{"index": 0, "delta": {"content": content}}]})
    return ("data: " + body + "\n\n").encode()


class Handler(socketserver.BaseRequestHandler):
    def read_request(self, buffer):
        """The body of the next request, whether it asked to close, and the
        bytes after it; None for the body when the connection ended."""
        while b"\r\n\r\n" not in buffer:
            data = self.request.recv(65536)
            if not data:
                return None, True, b""
            buffer += data
        head, _, rest = buffer.partition(b"\r\n\r\n")
        length = 0
        close = False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = int(value.strip() or 0)
            elif name == b"connection":
                close = value.strip().lower() == b"close"
        while len(rest) < length:
            data = self.request.recv(65536)
            if not data:
                return None, True, b""
            rest += data
        return rest[:length], close, rest[length:]

    def handle(self):
        self.request.settimeout(120)
        buffer = b""
        try:
            while True:
                body, close, buffer = self.read_request(buffer)
                if body is None:
                    return
                try:
                    stream = bool(json.loads(body or b"{}").get("stream"))
                except ValueError:
                    stream = False
                if stream:
                    self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                         b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
                    for word in ("Soak ", "stream ", "answer ", "piece."):
                        self.request.sendall(chunk(event(word)))
                        time.sleep(0.02)
                    self.request.sendall(chunk(b"data: [DONE]\n\n") + b"0\r\n\r\n")
                    return
                payload = completion(ANSWER)
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     b"Content-Length: %d\r\n\r\n" % len(payload) + payload)
                if close:
                    return
        except OSError:
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main():
    server = Server(("127.0.0.1", 0), Handler)
    with open(sys.argv[1], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
