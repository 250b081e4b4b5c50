#!/usr/bin/env python3
"""USB serial devices inside the real-driver guest, on dummy_hcd (a software
USB host and device controller pair), for the guest's own host-side drivers:

  gadgets.py --dir DIR [--acm] [--ftdi] [--pl2303[=VARIANT]] [--ch341[=VARIANT]] [--cp2102]

  --acm      the kernel's ACM function (configfs acm.usb0): /dev/ttyGS0 on the
             device side, /dev/ttyACMn (cdc_acm) on the host side
  --ftdi     an FT232R (0403:6001, bcdDevice 0600) answered here on FunctionFS:
             /dev/ttyUSBn (ftdi_sio); its control socket is DIR/ftdi.sock
  --pl2303, --ch341, --cp2102
             the other USB serial chips (chips.py), for the real pl2303,
             ch341 and cp210x: /dev/ttyUSBn, control socket DIR/NAME.sock

Loads the modules, makes the gadgets in configfs, binds them, waits for the
host side's device nodes and prints one line, "ready NAME=VALUE ...", then
serves the FT232R's control socket until SIGTERM, which unbinds the gadgets
and ends it. One command a line, one answer a line, "ok [value]" or
"error TEXT":

  write HEX               bytes to the host, as many to a packet as fit
  error FLAGS HEX         each byte in a packet of its own whose line status has
                          FLAGS (PE, FE, BI, OE joined by '+', or a hex byte):
                          the driver flags every byte of such a packet
  modem HEX               modem status (CTS 10, DSR 20, RI 40, DCD 80), sent at once
  read COUNT MS           up to COUNT bytes the host wrote, within MS ms
  flush                   drop what the host wrote so far
  pace on|off             both directions at the line rate the driver set
  drain MS                until the transmitter is idle (paced), MS ms at most
  state                   what the host driver set (divisor, rate, format, lines)
  requests                the control requests so far, "bRequest:wValue:wIndex" each
  ping

A CDC-ACM device of our own (line errors in SERIAL_STATE) cannot be made on
FunctionFS here: 6.1's f_fs refuses class-specific descriptors (0x24) with
EINVAL, and without them cdc_acm refuses the interface.
"""
import collections, ctypes, glob, os, signal, socket, struct, subprocess, sys, threading, time

CFG = "/sys/kernel/config/usb_gadget"
DESC_MAGIC_V2, STRINGS_MAGIC = 3, 2
HAS_FS_DESC, ALL_CTRL_RECIP = 1, 64
EV_BIND, EV_UNBIND, EV_ENABLE, EV_DISABLE, EV_SETUP = 0, 1, 2, 3, 4
MAXP = 64


def log(*a):
    print("gadgets %8.3f" % time.monotonic(), *a, file=sys.stderr, flush=True)


# ---- configfs

def write(path, value):
    with open(path, "w") as f:
        f.write(value)


def make_gadget(name, vid, pid, bcd, manufacturer, product, serial):
    g = os.path.join(CFG, name)
    for d in (g, g + "/strings/0x409", g + "/configs/c.1", g + "/configs/c.1/strings/0x409"):
        os.makedirs(d, exist_ok=True)
    for k, v in (("idVendor", vid), ("idProduct", pid), ("bcdDevice", bcd), ("bcdUSB", "0x0200"),
                 ("strings/0x409/manufacturer", manufacturer), ("strings/0x409/product", product),
                 ("strings/0x409/serialnumber", serial), ("configs/c.1/strings/0x409/configuration", "config 1"),
                 ("configs/c.1/MaxPower", "90")):
        write(os.path.join(g, k), v)
    return g


def add_function(g, function):
    f = os.path.join(g, "functions", function)
    os.makedirs(f, exist_ok=True)
    link = os.path.join(g, "configs/c.1", function)
    if not os.path.islink(link):
        os.symlink(f, link)


def mount_functionfs(instance, where):
    os.makedirs(where, exist_ok=True)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(instance.encode(), where.encode(), b"functionfs", 0, None) != 0:
        e = ctypes.get_errno()
        if e != 16:  # EBUSY: mounted already
            raise OSError(e, "mount functionfs " + instance)


def ffs_blob(fs_descs, strings_):
    body = b"".join(fs_descs)
    head = struct.pack("<IIII", DESC_MAGIC_V2, 12 + 4 + len(body), HAS_FS_DESC | ALL_CTRL_RECIP, len(fs_descs))
    s = b"".join(x.encode() + b"\0" for x in strings_)
    strs = struct.pack("<IIII", STRINGS_MAGIC, 16 + 2 + len(s), len(strings_), 1) + struct.pack("<H", 0x0409) + s
    return head + body, strs


def interface(num, neps, cls, sub, proto, istr=1):
    return struct.pack("<BBBBBBBBB", 9, 4, num, 0, neps, cls, sub, proto, istr)


def endpoint(addr, attr, maxp, interval=0):
    return struct.pack("<BBBBHB", 7, 5, addr, attr, maxp, interval)


# ---- a FunctionFS function: ep0 events, control requests, the control socket

class Function:
    def __init__(self, ffs_dir):
        self.ffs = ffs_dir
        self.lock = threading.Condition()
        self.enabled = False
        self.requests = []
        self.from_host = bytearray()

    def start(self, descs, strings_, neps):
        self.ep0 = os.open(self.ffs + "/ep0", os.O_RDWR)
        d, s = ffs_blob(descs, strings_)
        os.write(self.ep0, d)
        os.write(self.ep0, s)
        self.eps = [os.open("%s/ep%d" % (self.ffs, i + 1), os.O_RDWR) for i in range(neps)]
        threading.Thread(target=self.ep0_loop, daemon=True).start()

    def ep0_loop(self):
        while True:
            try:
                data = os.read(self.ep0, 12 * 4)
            except OSError as e:
                log(self.ffs, "ep0 read:", e)
                time.sleep(0.1)
                continue
            for i in range(0, len(data), 12):
                typ = data[i + 8]
                if typ == EV_SETUP:
                    rtype, req, value, index, length = struct.unpack("<BBHHH", data[i:i + 8])
                    with self.lock:
                        self.requests.append("%02x:%04x:%04x" % (req, value, index))
                    self.answer(rtype, req, value, index, length)
                else:
                    with self.lock:
                        if typ == EV_ENABLE:
                            self.enabled = True
                        elif typ in (EV_UNBIND, EV_DISABLE):
                            self.enabled = False
                        self.lock.notify_all()

    def answer(self, rtype, req, value, index, length):
        """IN: setup_in gives the reply (None stalls it); OUT: setup_out
        takes the request and its data, and says False for one it does not
        know (logged)."""
        try:
            if rtype & 0x80:
                with self.lock:
                    reply = self.setup_in(rtype, req, value, index, length)
                if reply is None:
                    os.read(self.ep0, 0)  # stall
                else:
                    os.write(self.ep0, reply[:length])
            else:
                # A request without data is taken before its status stage
                # is acked: once the host's call returns, a case reading the
                # state sees it.
                data = os.read(self.ep0, length) if length else b""
                with self.lock:
                    ok = self.setup_out(rtype, req, value, index, data)
                    self.lock.notify_all()
                if not length:
                    os.read(self.ep0, 0)
                if ok is False:
                    log(self.ffs, "unhandled request %02x %02x %04x %04x" % (rtype, req, value, index))
        except OSError as e:
            log(self.ffs, "ep0 answer to %02x %02x: %s" % (rtype, req, e))

    def wait_enabled(self):
        with self.lock:
            while not self.enabled:
                self.lock.wait()

    def send(self, ep, data):
        """Writes one transfer to an IN endpoint, across a reconnection."""
        while True:
            self.wait_enabled()
            try:
                os.write(ep, data)
                return
            except OSError as e:
                log(self.ffs, "IN write:", e)
                with self.lock:
                    self.enabled = False

    def receive(self, ep):
        while True:
            self.wait_enabled()
            try:
                return os.read(ep, MAXP)  # one packet: the host sends no zero-length ones
            except OSError as e:
                log(self.ffs, "OUT read:", e)
                with self.lock:
                    self.enabled = False

    def common(self, cmd, a):
        if cmd == "ping":
            return ""
        if cmd == "read":
            count, end = int(a[0]), time.monotonic() + int(a[1]) / 1000
            with self.lock:
                while len(self.from_host) < count and time.monotonic() < end:
                    self.lock.wait(end - time.monotonic())
                out = bytes(self.from_host[:count])
                del self.from_host[:count]
            return out.hex()
        if cmd == "flush":
            with self.lock:
                self.from_host.clear()
            return ""
        if cmd == "requests":
            with self.lock:
                return " ".join(self.requests)
        if cmd == "state":
            with self.lock:
                return " ".join("%s=%s" % kv for kv in self.state_words())
        raise ValueError("unknown command " + cmd)

    def serve(self, path):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(path)
        srv.listen(4)

        def client(conn):
            buf = b""
            with conn:
                while True:
                    d = conn.recv(65536)
                    if not d:
                        return
                    buf += d
                    while b"\n" in buf:
                        line, buf = buf.split(b"\n", 1)
                        words = line.decode(errors="replace").split()
                        if not words:
                            continue
                        try:
                            v = self.command(words[0], words[1:])
                            ans = "ok " + v if v else "ok"
                        except Exception as e:
                            ans = "error " + str(e).replace("\n", " ")
                        conn.sendall(ans.encode() + b"\n")

        def accept():
            while True:
                conn, _ = srv.accept()
                threading.Thread(target=client, args=(conn,), daemon=True).start()
        threading.Thread(target=accept, daemon=True).start()


# ---- the FT232R

LS = {"OE": 0x02, "PE": 0x04, "FE": 0x08, "BI": 0x10}
THRE_TEMT = 0x60
FRAC = {0: 0, 1: 0.5, 2: 0.25, 3: 0.125, 4: 0.375, 5: 0.625, 6: 0.75, 7: 0.875}


def divisor_to_baud(value, index):
    """The FT232BM/R divisor (3 MHz clock; 14-bit integer, eighths in a 3-bit
    code over wValue bits 14-15 and wIndex bit 0) as the chip takes it."""
    d = value | ((index & 1) << 16)
    integer, frac = d & 0x3FFF, FRAC[(d >> 14) & 7]
    if integer == 0 and frac == 0:
        return 3000000.0
    if integer == 1 and frac == 0:
        return 2000000.0
    return 3000000.0 / (integer + frac)


def ft232r_eeprom():
    """128 bytes; the driver reads word 0x0A (CBUS mux) when it looks for
    GPIOs: CBUS0 TXLED#, CBUS1 RXLED#, CBUS2 TXDEN, CBUS3 PWREN#: none."""
    e = bytearray(128)
    struct.pack_into("<HHHH", e, 0, 0x4000, 0x0403, 0x6001, 0x0600)
    e[8], e[9] = 0xA0, 45
    e[0x14], e[0x15], e[0x16] = 0x23, 0x10, 0x05
    c = 0xAAAA
    for i in range(0, 126, 2):
        c ^= struct.unpack_from("<H", e, i)[0]
        c = ((c << 1) | (c >> 15)) & 0xFFFF
    struct.pack_into("<H", e, 126, c)
    return bytes(e)


class Ftdi(Function):
    def __init__(self, ffs_dir):
        super().__init__(ffs_dir)
        self.st = dict(divisor=None, baud=None, bits=8, parity=0, stop=0, brk=0, flow=0, dtr=0, rts=0,
                       latency=16, resets=0)
        self.modem = 0x01 | 0x10 | 0x20      # CTS, DSR; bit 0 as the chip sends it
        self.pace = False
        self.to_host = collections.deque()   # (bytes, line status)
        self.tx_busy_until = 0.0             # the transmitter's wire clock
        self.rx_wire_at = 0.0                # the receiver's
        self.eeprom = ft232r_eeprom()

    def begin(self):
        self.start([interface(0, 2, 0xFF, 0xFF, 0xFF), endpoint(0x81, 2, MAXP), endpoint(0x02, 2, MAXP)],
                   ["FT232R USB UART"], 2)
        threading.Thread(target=self.in_loop, daemon=True).start()
        threading.Thread(target=self.out_loop, daemon=True).start()

    def char_time(self):
        bits = 1 + self.st["bits"] + (1 if self.st["parity"] else 0) + (1, 1.5, 2)[min(self.st["stop"], 2)]
        return bits / (self.st["baud"] or 9600.0)

    def setup_in(self, rtype, req, value, index, length):
        if rtype != 0xC0:
            return None
        if req == 5:     # modem and line status
            return bytes([self.modem, THRE_TEMT if self.tx_busy_until <= time.monotonic() else 0])
        if req == 0x0A:  # latency timer
            return bytes([self.st["latency"]])
        if req == 0x0C:  # pins
            return b"\xff"
        if req == 0x90:  # EEPROM word
            a = (index * 2) % len(self.eeprom)
            return self.eeprom[a:a + 2]
        return None

    def setup_out(self, rtype, req, value, index, data):
        st = self.st
        if rtype != 0x40:
            return False
        if req == 0 and value == 0:
            st["resets"] += 1
        elif req == 1:
            if value & 0x100:
                st["dtr"] = value & 1
            if value & 0x200:
                st["rts"] = (value >> 1) & 1
        elif req == 2:
            st["flow"] = index >> 8
        elif req == 3:
            st["divisor"] = "%04x/%04x" % (value, index)
            st["baud"] = divisor_to_baud(value, index)
        elif req == 4:
            st["bits"], st["parity"], st["stop"], st["brk"] = value & 0xFF, (value >> 8) & 7, (value >> 11) & 3, (value >> 14) & 1
        elif req == 9:
            st["latency"] = value & 0xFF
        elif req not in (0, 6, 7, 0x0B, 0x91, 0x92):
            return False
        return True

    def state_words(self):
        s = dict(self.st)
        if s["baud"]:
            s["baud"] = "%.1f" % s["baud"]
        s["queued"] = sum(len(d) for d, _ in self.to_host)
        return s.items()

    # the receiver, as the host sees it: bulk IN packets, two status bytes first
    def in_loop(self):
        ep = self.eps[0]
        while True:
            with self.lock:
                while not self.to_host:
                    self.lock.wait()
                data, status = self.to_host[0]
                ct, lat = self.char_time(), max(self.st["latency"], 1) / 1000.0
                # paced: what the wire brought in by the latency timer, an
                # errored byte at once; else as much as a packet holds
                n = len(data) if status or not self.pace else min(len(data), MAXP - 2, max(1, int(lat / ct)))
                n = min(n, MAXP - 2)
            if self.pace:
                self.rx_wire_at = max(time.monotonic(), self.rx_wire_at) + n * ct
                left = self.rx_wire_at - time.monotonic()
                if left > 0:
                    time.sleep(left)
            with self.lock:
                if len(data) > n:
                    self.to_host[0] = (data[n:], status)
                else:
                    self.to_host.popleft()
                more = bool(self.to_host)
            self.send(ep, bytes([self.modem, THRE_TEMT | status]) + data[:n])
            if n + 2 == MAXP and not more:
                # a full packet does not end the host's transfer; the status
                # packet the chip's latency timer sends does
                self.send(ep, bytes([self.modem, THRE_TEMT]))

    # the transmitter: bulk OUT, taken at the line's rate when paced (the
    # chip's 128-byte buffer: the next packet once there is room for it)
    def out_loop(self):
        ep = self.eps[1]
        while True:
            d = self.receive(ep)
            now = time.monotonic()
            with self.lock:
                self.from_host += d
                wait = 0
                if self.pace:
                    self.tx_busy_until = max(now, self.tx_busy_until) + len(d) * self.char_time()
                    wait = self.tx_busy_until - now - 64 * self.char_time()
                self.lock.notify_all()
            if wait > 0:
                time.sleep(wait)

    def command(self, cmd, a):
        if cmd in ("write", "error"):
            flags = 0
            if cmd == "error":
                for f in a[0].split("+"):
                    flags |= LS[f] if f in LS else int(f, 16)
                a = a[1:]
            data = bytes.fromhex("".join(a))
            with self.lock:
                if flags:
                    self.to_host.extend((bytes([b]), flags) for b in data)
                else:
                    self.to_host.append((data, 0))
                self.lock.notify_all()
            return ""
        if cmd == "modem":
            with self.lock:
                self.modem = 0x01 | (int(a[0], 16) & 0xF0)
                self.to_host.append((b"", 0))
                self.lock.notify_all()
            return ""
        if cmd == "pace":
            with self.lock:
                self.pace = a[0] == "on"
            return ""
        if cmd == "drain":
            end = time.monotonic() + int(a[0]) / 1000
            while True:
                with self.lock:
                    left = self.tx_busy_until - time.monotonic()
                if left <= 0:
                    return ""
                if time.monotonic() + left > end:
                    raise ValueError("the transmitter is still busy")
                time.sleep(left)
        return self.common(cmd, a)


# ---- the host side's nodes

def node_on(udc_index, pattern):
    for t in glob.glob("/sys/class/tty/" + pattern):
        if ("dummy_hcd.%d/" % udc_index) in os.path.realpath(t + "/device") + "/":
            n = "/dev/" + os.path.basename(t)
            if os.path.exists(n):
                return n
    return None


def modprobe(*args):
    r = subprocess.run(["modprobe"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError("modprobe %s: %s" % (" ".join(args), (r.stderr.strip().splitlines() or ["failed"])[-1]))


def unbind(gadgets):
    for gd in gadgets:
        try:
            write(gd + "/UDC", "\n")
        except OSError:
            pass  # not bound, or unbound by a case that ended early


def main():
    args = sys.argv[1:]
    if "--dir" not in args:
        print(__doc__, file=sys.stderr)
        return 2
    d = args[args.index("--dir") + 1]
    sys.modules.setdefault("gadgets", sys.modules[__name__])  # chips.py builds on this module
    import chips
    want = [(g[2:], "") for g in ("--acm", "--ftdi") if g in args]
    modules = ["libcomposite", "usb_f_acm", "usb_f_fs", "cdc_acm", "ftdi_sio"]
    for a in args:
        try:
            chip = chips.parse(a)
        except ValueError as e:
            print("error " + str(e), flush=True)
            return 2
        if chip:
            want.append(chip)
            modules.append(chips.CHIPS[chip[0]][5])
    if not want:
        print(__doc__, file=sys.stderr)
        return 2
    t0 = time.monotonic()
    try:
        modprobe("dummy_hcd", "num=%d" % len(want), "is_high_speed=0", "is_super_speed=0")
        modprobe("-a", *modules)
    except RuntimeError as e:
        print("error " + str(e), flush=True)
        return 1
    if not os.path.isdir(CFG):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mount(b"none", b"/sys/kernel/config", b"configfs", 0, None)
    log("modules %.2f s" % (time.monotonic() - t0))
    found, waits, keep, bound = {}, [], [], []
    # SIGTERM ends it cleanly: the gadgets leave the bus, the host drivers
    # let their nodes go.
    signal.signal(signal.SIGTERM, lambda *_: (unbind(bound), log("stopped"), os._exit(0)))
    for i, (g, variant) in enumerate(want):
        udc = "dummy_udc.%d" % i
        if g == "acm":
            gd = make_gadget("acm", "0x1d6b", "0x0104", "0x0100", "gadget", "ACM on dummy_hcd", "ACM0001")
            add_function(gd, "acm.usb0")
            found["gs"] = "/dev/ttyGS0"
            waits.append(("acm", i, "ttyACM*"))
        else:
            if g == "ftdi":
                gd = make_gadget("ftdi", "0x0403", "0x6001", "0x0600", "FTDI", "FT232R USB UART", "A5EMU001")
                add_function(gd, "ffs.ftdi")
                mount_functionfs("ftdi", "/dev/ffs-ftdi")
                f = Ftdi("/dev/ffs-ftdi")
                f.begin()
            else:
                gd, f = chips.make(g, variant)
            sock = os.path.join(d, g + ".sock")
            f.serve(sock)
            keep.append(f)
            found[g + "_ctl"] = sock
            waits.append((g, i, "ttyUSB*"))
        write(gd + "/UDC", udc)
        bound.append(gd)
        found[g + "_udc"] = gd + "/UDC=" + udc
    # The nodes come up asynchronously, in well under a second; sysfs has
    # nothing to wait on for them.
    end = time.monotonic() + 20
    while time.monotonic() < end:
        for name, i, pat in waits:
            if name not in found:
                n = node_on(i, pat)
                if n:
                    found[name] = n
        if all(name in found for name, _, _ in waits):
            break
        time.sleep(0.02)
    missing = [name for name, _, _ in waits if name not in found]
    if missing:
        print("error no node for " + " ".join(missing), flush=True)
        return 1
    log("ready %.2f s" % (time.monotonic() - t0))
    print("ready " + " ".join("%s=%s" % kv for kv in found.items()), flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
