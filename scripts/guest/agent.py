#!/usr/bin/env python3
"""The host's side of a guest run: the far ends of the guest's serial lines.

  agent.py --ctl SOCK --mon SOCK [--port NAME=PTY]... [--cardsim PATH]

The guest's tests drive it over a virtio-serial line (QEMU's socket SOCK),
one command a line, one answer a line: "ok [value]" or "error TEXT".

  write PORT HEX          write the bytes into the line's far end
  read PORT COUNT MS      up to COUNT bytes that came out of the line, waiting
                          at most MS ms for them: "ok HEX" ("ok" for none)
  flush PORT              drop what came out of the line so far
  hmp COMMAND...          one monitor command: "ok REPLY" (lines joined by " | ")
  cardsim PORT ARG...     start the virtual reader and join it to the line
                          (both ways) until the run ends: "ok DEVICE"
  drain PORT RATE         from now on read and drop what comes out of the
                          line, RATE bytes a second at most (0: stop); QEMU's
                          USB serial model stalls all of QEMU while its pty is
                          full, so a held write is made by reading slowly
  sleep MS
  steps CMD; CMD; ...     the commands one after the other, in one go: for
                          what must happen while the guest is stopped
  ping                    "ok"

Every wait is bounded; a command that cannot be done answers "error".
"""
import argparse, os, select, socket, subprocess, sys, threading, time, tty, termios

def log(*a):
    print("agent %8.3f" % time.monotonic(), *a, file=sys.stderr, flush=True)

def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    a = termios.tcgetattr(fd)
    a[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, a)
    return fd

def write_all(fd, data, secs=10.0):
    end = time.monotonic() + secs
    while data:
        left = end - time.monotonic()
        if left <= 0:
            return False
        select.select([], [fd], [], min(left, 0.5))
        try:
            data = data[os.write(fd, data):]
        except BlockingIOError:
            pass
    return True

def read_some(fd, count, secs):
    out = b""
    end = time.monotonic() + secs
    while len(out) < count:
        left = end - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            break
        try:
            out += os.read(fd, count - len(out))
        except BlockingIOError:
            pass
        except OSError:
            break
    return out

def hmp(path, command):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(path)
    buf = b""
    def until_prompt():
        nonlocal buf
        end = time.monotonic() + 10
        while b"(qemu) " not in buf and time.monotonic() < end:
            try:
                d = s.recv(4096)
            except socket.timeout:
                break
            if not d:
                break
            buf += d
    until_prompt()
    buf = b""
    s.sendall(command.encode() + b"\n")
    until_prompt()
    s.close()
    text = buf.decode(errors="replace").replace("\r", "")
    lines = [l for l in text.split("\n") if l and not l.startswith("(qemu)") and "\x1b" not in l]
    return " | ".join(lines)

class Relay(threading.Thread):
    """Copies bytes both ways between two descriptors until stopped."""
    def __init__(self, a, b):
        super().__init__(daemon=True)
        self.a, self.b = a, b
        self.stop_r, self.stop_w = os.pipe()
    def run(self):
        peer = {self.a: self.b, self.b: self.a}
        while True:
            r, _, _ = select.select([self.a, self.b, self.stop_r], [], [])
            if self.stop_r in r:
                return
            for fd in r:
                try:
                    data = os.read(fd, 4096)
                except BlockingIOError:
                    continue
                except OSError:
                    return  # one end has gone for good
                if data:
                    write_all(peer[fd], data, 2.0)
    def stop(self):
        os.write(self.stop_w, b"x")
        self.join(2)

class Drain(threading.Thread):
    """Reads and drops at most `rate` bytes a second from fd until stopped."""
    def __init__(self, fd, rate):
        super().__init__(daemon=True)
        self.fd, self.rate = fd, rate
        self.stopping = threading.Event()
    def run(self):
        chunk = max(1, self.rate // 50)
        while not self.stopping.wait(0.02):
            try:
                os.read(self.fd, chunk)
            except OSError:  # nothing there now (EAGAIN), or QEMU's end closed
                pass
    def stop(self):
        self.stopping.set()
        self.join(2)

class Agent:
    def __init__(self, args):
        self.mon = args.mon
        self.cardsim_path = args.cardsim
        self.ports = {}
        for p in args.port:
            name, _, path = p.partition("=")
            self.ports[name] = open_raw(path)
        self.children = []
        self.relays = []
        self.drains = {}

    def port(self, name):
        if name not in self.ports:
            raise ValueError("no port " + name)
        return self.ports[name]

    def do(self, words):
        cmd, args = words[0], words[1:]
        if cmd == "ping":
            return ""
        if cmd == "write":
            data = bytes.fromhex("".join(args[1:]))
            if not write_all(self.port(args[0]), data):
                raise ValueError("write timed out")
            return ""
        if cmd == "read":
            return read_some(self.port(args[0]), int(args[1]), int(args[2]) / 1000).hex()
        if cmd == "flush":
            fd = self.port(args[0])
            end = time.monotonic() + 5
            while read_some(fd, 65536, 0.05):
                if time.monotonic() > end:
                    raise ValueError("the line does not go quiet")
            return ""
        if cmd == "sleep":
            time.sleep(int(args[0]) / 1000)
            return ""
        if cmd == "steps":
            replies = [self.do(step.split()) for step in " ".join(args).split(";") if step.strip()]
            return " ; ".join(r for r in replies if r)
        if cmd == "drain":
            fd, rate = self.port(args[0]), int(args[1])
            if args[0] in self.drains:
                self.drains.pop(args[0]).stop()
            if rate > 0:
                self.drains[args[0]] = Drain(fd, rate)
                self.drains[args[0]].start()
            return ""
        if cmd == "hmp":
            return hmp(self.mon, " ".join(args))
        if cmd == "cardsim":
            if not self.cardsim_path:
                raise ValueError("no cardsim given")
            fd = self.port(args[0])
            child = subprocess.Popen([self.cardsim_path] + args[1:], stdout=subprocess.PIPE,
                                     stderr=sys.stderr, stdin=subprocess.DEVNULL)
            self.children.append(child)
            r, _, _ = select.select([child.stdout], [], [], 5)
            device = child.stdout.readline().decode().strip() if r else ""
            if not device:
                raise ValueError("cardsim did not start")
            relay = Relay(fd, open_raw(device))
            relay.start()
            self.relays.append(relay)
            return device
        raise ValueError("unknown command " + cmd)

    def serve(self, ctl):
        buf = b""
        while True:
            d = ctl.recv(65536)
            if not d:
                return
            buf += d
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                words = line.decode(errors="replace").split()
                if not words:
                    continue
                try:
                    value = self.do(words)
                    answer = ("ok " + value) if value else "ok"
                except Exception as e:  # every failure is an answer, never a silent stop
                    answer = "error " + str(e).replace("\n", " ")
                log(" ".join(words)[:120], "->", answer[:120])
                ctl.sendall(answer.encode() + b"\n")

    def close(self):
        for d in self.drains.values():
            d.stop()
        for r in self.relays:
            r.stop()
        for c in self.children:
            c.terminate()
            try:
                c.wait(5)
            except subprocess.TimeoutExpired:
                c.kill()

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--mon", required=True)
    ap.add_argument("--port", action="append", default=[])
    ap.add_argument("--cardsim")
    args = ap.parse_args()
    agent = Agent(args)
    ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    end = time.monotonic() + 20
    while True:
        try:
            ctl.connect(args.ctl)
            break
        except OSError:
            if time.monotonic() > end:
                log("cannot reach", args.ctl)
                return 1
            time.sleep(0.02)
    log("connected")
    try:
        agent.serve(ctl)
    finally:
        agent.close()
    return 0

sys.exit(main())
