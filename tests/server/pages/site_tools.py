"""A real sarvolin-server on a loopback port over a given database, and
uploads to it as the benchmark sends them: what the browser test and the
pages' audit share."""

import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

START_TIMEOUT_S = 30


class SiteError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(server, database, work):
    """The server on a loopback port, plain HTTP; returns (process, base URL)."""
    port = free_port()
    command = [server, "--plain-http", "--listen", f"127.0.0.1:{port}",
               "--database", database, "--secret-file", os.path.join(work, "secret"),
               "--rate", "100"]
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        try:
            urllib.request.urlopen(base + "/", timeout=2).read()
            return process, base
        except (urllib.error.URLError, ConnectionError):
            if process.poll() is not None:
                raise SiteError("the server stopped before answering")
            time.sleep(0.1)
    stop_server(process)
    raise SiteError(f"the server did not answer within {START_TIMEOUT_S} s")


def stop_server(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()


def upload(base, cpu, score, version="2.0.0", threads=8):
    """One result through the API, as the benchmark sends it: the members in
    its order, the score with its two decimals, its compiler text. Returns
    the answer (id, delete_token, held ...)."""
    head = json.dumps({"cpu": cpu, "cpu_cores": max(threads // 2, 1), "cpu_threads": threads,
                       "memory_mb": 16000, "operating_system": "Linux C",
                       "compiler": "GCC 12.2.0", "sarvolin_version": version},
                      separators=(",", ":"))
    body = (head[:-1] + f',"score":{score:.2f},"duration_ms":61000}}').encode()
    request = urllib.request.Request(base + "/api/v1/submissions", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    return json.loads(urllib.request.urlopen(request, timeout=5).read())
