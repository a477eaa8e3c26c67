#!/usr/bin/env python3
"""Probes a `kavio serve` process as hostile clients would and prints what it
costs: answers and their times, the server's peak and retained resident memory
after deep bodies, a real client's latency during slow clients, how fast work
of clients that left is given up, and how long a SIGTERM takes.

    bench/serve_hostile_probe.py BUILD_DIR

It starts the server from BUILD_DIR (the command and the fixture models) on a
free port, runs each probe, and stops it. Figures depend on the machine: run it
on a quiet one. Standard library only.
"""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, build, *extra):
        self.port = free_port()
        fixtures = os.path.join(build, "fixtures")
        command = [os.path.join(build, "bin", "kavio"), "serve",
                   "-m", os.path.join(fixtures, "oracle.gguf"),
                   "--embedding-model", os.path.join(fixtures, "bert_mean.gguf"),
                   "--port", str(self.port), *extra]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            if request(self.port, "GET", "/health", timeout=2)[0] == 200:
                return
            time.sleep(0.1)
        raise RuntimeError("the server did not start")

    def status(self, key):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def terminate_seconds(self):
        """Sends SIGTERM after a second of what the probe set up, and returns
        how long the process took to exit."""
        time.sleep(1)
        start = time.time()
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(120)
        return time.time() - start

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(60)


def request(port, method, path, body=None, timeout=30):
    """Returns (status, seconds); status -1 when nothing came back."""
    start = time.time()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            data = body if isinstance(body, bytes) else (body or "").encode()
            head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            if method == "POST":
                head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
            s.sendall(head.encode() + b"\r\n" + data)
            received = b""
            while b"\r\n" not in received:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
            status = int(received.split(b" ")[1]) if received.startswith(b"HTTP/") else -1
    except OSError:
        status = -1
    return status, time.time() - start


def mib(n):
    return f"{n / (1 << 20):.0f} MiB"


def nested(build):
    server = Server(build)
    try:
        depth = 60000
        rows = [
            ("max_tokens nested 60,000 deep", "/v1/completions",
             '{"prompt":"hi","max_tokens":' + "[" * depth + "]" * depth + "}"),
            ("json_schema nested 60,000 deep", "/v1/chat/completions",
             '{"messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_schema",'
             '"json_schema":{"name":"x","schema":' + '{"items":' * depth + "{}" + "}" * depth + "}}}"),
            ("message content nested 60,000 deep", "/v1/chat/completions",
             '{"messages":[{"role":"user","content":' + "[" * depth + "]" * depth + "}]}"),
        ]
        for name, path, body in rows:
            status, seconds = request(server.port, "POST", path, body)
            print(f"| {name} | {status} | {seconds * 1000:.0f} ms | alive: {server.process.poll() is None} |")

        # 16 MB bodies nested 8M deep in an ignored field, six at once, twice.
        depth = 8_000_000
        body = ('{"prompt":"hi","max_tokens":1,"ignored":' + "[" * depth + "]" * depth + "}").encode()
        before = server.status("VmRSS")
        for round_ in (1, 2):
            results = []
            threads = [threading.Thread(target=lambda: results.append(request(server.port, "POST", "/v1/completions", body, 120)))
                       for _ in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            statuses = sorted({r[0] for r in results})
            slowest = max(r[1] for r in results)
            print(f"| six 16 MB bodies nested 8M deep, round {round_} | {statuses} | {slowest:.2f} s |"
                  f" peak {mib(server.status('VmHWM'))} |")
        time.sleep(5)
        print(f"| resident before / 5 s after | {mib(before)} / {mib(server.status('VmRSS'))} | | |")
    finally:
        server.stop()


def slow_heads(port, count, stop):
    sockets = []
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"POST /v1/completions HTTP/1.1\r\n")
            sockets.append(s)
        except OSError:
            pass
    while not stop.wait(3):
        for s in sockets:
            try:
                s.sendall(b"X-Slow: 1\r\n")
            except OSError:
                pass
    for s in sockets:
        s.close()


def latency(port, n=20):
    body = '{"prompt":"hi","max_tokens":1}'
    health = [request(port, "GET", "/health")[1] for _ in range(n)]
    short = [request(port, "POST", "/v1/completions", body)[1] for _ in range(n)]
    return statistics.median(health) * 1000, statistics.median(short) * 1000


def slowloris(build):
    server = Server(build)
    try:
        quiet = latency(server.port)
        stop = threading.Event()
        t = threading.Thread(target=slow_heads, args=(server.port, 80, stop))
        t.start()
        time.sleep(1)
        loaded = latency(server.port)
        stop.set()
        t.join()
        print(f"| median /health, short completion: alone | {quiet[0]:.1f} ms, {quiet[1]:.1f} ms |")
        print(f"| the same during 80 slow heads | {loaded[0]:.1f} ms, {loaded[1]:.1f} ms |")
    finally:
        server.stop()


def embedding_body(n):
    return json.dumps({"input": [f"text number {i} about cats and dogs" * 8 for i in range(n)]})


def left_clients(build):
    server = Server(build)
    try:
        s = socket.create_connection(("127.0.0.1", server.port))
        data = embedding_body(2048).encode()
        s.sendall(f"POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
        time.sleep(0.5)
        s.close()
        left = time.time()
        status, _ = request(server.port, "POST", "/v1/embeddings", '{"input":"a cat"}', 120)
        print(f"| 2,048-text embedding whose client left after 0.5 s: next embedding answered | {status} |"
              f" {time.time() - left:.2f} s after the hang-up |")
    finally:
        server.stop()


def shutdown(build):
    rows = []
    # A body trickled a byte every 5 s, and five partial bodies.
    server = Server(build)
    held = []
    for i in range(6):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(b"POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{")
        held.append(s)
    stop = threading.Event()

    def trickle():
        while not stop.wait(5):
            try:
                held[0].sendall(b" ")
            except OSError:
                return
    t = threading.Thread(target=trickle)
    t.start()
    rows.append(("a trickled body and five partial bodies", server.terminate_seconds()))
    stop.set()
    t.join()
    for s in held:
        s.close()

    # A running 2,048-text embedding.
    server = Server(build)
    worker = threading.Thread(target=lambda: request(server.port, "POST", "/v1/embeddings", embedding_body(2048), 120))
    worker.start()
    rows.append(("a running 2,048-text embedding", server.terminate_seconds()))
    worker.join()
    for name, seconds in rows:
        print(f"| SIGTERM with {name} | exit after {seconds:.2f} s |")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    for probe in (nested, slowloris, left_clients, shutdown):
        probe(build)


if __name__ == "__main__":
    main()
