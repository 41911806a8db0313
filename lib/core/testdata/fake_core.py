#!/usr/bin/env python3
"""A stand-in core for the client's tests: connects to the socket given as its one argument and
answers each request with its "default-value", like the real core answers an action it lacks.

A request whose data is an object with a "script" list is acted out instead, step by step, so a
test can make the core misbehave:
  {"write": text}   raw text ("%ID%" becomes the request's id), no line feed added
  {"sleep": secs}   pause
  {"exit": code}    end the process at once
"""
import json
import os
import socket
import sys
import threading
import time

lock = threading.Lock()


def write(sock, data):
    with lock:
        sock.sendall(data)


def act(sock, request):
    rid = request.get("id", "")
    data = request.get("data")
    if isinstance(data, dict) and isinstance(data.get("script"), list):
        for step in data["script"]:
            if "write" in step:
                write(sock, step["write"].replace("%ID%", rid).encode("utf-8", "surrogateescape"))
            elif "writeHex" in step:
                write(sock, bytes.fromhex(step["writeHex"]))
            elif "sleep" in step:
                time.sleep(step["sleep"])
            elif "exit" in step:
                os._exit(step["exit"])
        return
    reply = {"id": rid, "method": request.get("method", ""), "data": request.get("default-value")}
    if request.get("method") == "shutdown":
        reply["data"] = True
    write(sock, (json.dumps(reply, ensure_ascii=False) + "\n").encode())


def main():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(sys.argv[1])
    for line in sock.makefile("rb"):
        request = json.loads(line)
        threading.Thread(target=act, args=(sock, request), daemon=True).start()
    os._exit(0)


if __name__ == "__main__":
    main()
