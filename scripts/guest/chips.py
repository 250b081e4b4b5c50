"""The other USB serial chips as FunctionFS gadgets on dummy_hcd, for the
guest's real pl2303, ch341 and cp210x drivers. gadgets.py makes them:

  gadgets.py --dir DIR --pl2303[=ta|tb|hxn] --ch341[=nobreak] --cp2102

  pl2303      067b:2303 bcdDevice 0300, answers the HX-status read: the
              driver's type "TA" (alternative divisors)
  pl2303=tb   bcdDevice 0500 and the HX-status read: type "TB"
  pl2303=hxn  bcdDevice 0100: type "G" (HXN), every rate sent direct
  ch341       1a86:7523, chip version 0x31
  ch341=nobreak  the same, READ_REG 0x05 stalled: the driver's simulated break
  cp2102      10c4:ea60, part number 0x02 (CP2102)

Each chip's control socket is DIR/NAME.sock, one command a line, "ok
[value]" or "error TEXT":

  write HEX          bytes to the host
  error FLAGS HEX    each byte with line status FLAGS (PE, FE, BI, OE joined
                     by '+'), as the chip reports it:
                       pl2303  the interrupt's UART state, then the byte in a
                               bulk transfer of its own
                       cp2102  EC 01 LSR BYTE in the data (event mode on),
                               else the plain byte
                       ch341   the plain byte: the driver reads no line status
  lsr FLAGS          cp2102: EC 02 LSR (an LSR event without a data byte)
  modem NAMES        CTS+DSR+RI+DCD (or "none"): the modem status, reported
                     at once (pl2303 / ch341 interrupt; cp2102 on GET_MDMSTS)
  hold on|off        stop (and go on) taking what the host writes
  idle MS            once all that was queued for the host has gone out
  read COUNT MS      up to COUNT bytes the host wrote, within MS ms
  flush              drop what the host wrote so far
  state              what the host driver set (rate as sent and decoded,
                     format, lines, break, event mode ...)
  requests           the control requests so far, "bRequestType:bRequest:wValue:wIndex:wLength"
  ping

The line status goes by the driver's source (Debian's 6.1 kernel):
pl2303 flags a whole bulk URB by the UART state it took last and keeps no
error counters; ch341 reads no line status at all; cp210x has it in-band,
but only in event mode, which it turns on while INPCK is set.
"""
import collections, os, struct, threading, time

import gadgets as G  # configfs, the FunctionFS ep0 loop, the control socket

log = G.log
MODEM = {"CTS": 1, "DSR": 2, "RI": 4, "DCD": 8}
LSRF = {"OE": 0x02, "PE": 0x04, "FE": 0x08, "BI": 0x10}   # 16550 LSR bits


def names(word, table):
    if word in ("none", "0", ""):
        return 0
    v = 0
    for n in word.split("+"):
        v |= table[n]
    return v


class Chip(G.Function):
    """One bulk IN, one bulk OUT, maybe an interrupt IN; IN traffic (bulk
    and interrupt) goes out in the order it was queued, each write waiting
    until the host took it."""
    BULK_MAXP = 64
    IN_CHUNK = 255          # < the driver's URB, and not a whole number of packets

    def __init__(self, ffs_dir):
        super().__init__(ffs_dir)
        self.modem = MODEM["CTS"] | MODEM["DSR"] | MODEM["DCD"]
        self.queue = collections.deque()   # ("bulk"|"int", bytes)
        self.held = False                  # what the host writes is not taken
        self.sending = False               # in_loop has a transfer out
        self.st = {}

    PLUG = False

    def begin(self):
        descs, self.ep_role = self.descriptors()
        if self.PLUG:
            descs.append(G.endpoint(0x8E, 2, 64))
            self.ep_role.append("plug")
        self.plugged = not self.PLUG
        self.start(descs, [self.PRODUCT], len(self.ep_role))
        self.ep = dict(zip(self.ep_role, self.eps))
        if self.PLUG:
            threading.Thread(target=self.plug_loop, daemon=True).start()
        threading.Thread(target=self.in_loop, daemon=True).start()
        threading.Thread(target=self.out_loop, daemon=True).start()

    # dummy_hcd completes the first IN request of up to 64 bytes at once into
    # a FIFO it shares among all IN endpoints, and the host may then take a
    # later transfer on another endpoint first (a UART state overtaking the
    # data before it). One byte queued on an IN endpoint the driver never
    # reads (usb-serial gives a second bulk IN to a port it never registers)
    # keeps that FIFO busy: every IN write then returns once the host took it.
    def plug_loop(self):
        while True:
            self.wait_enabled()
            try:
                os.write(self.ep["plug"], b"\0")
            except OSError as e:
                log(self.ffs, "plug:", e)
                time.sleep(0.05)
                continue
            with self.lock:
                self.plugged = True
                self.lock.notify_all()
                while self.enabled:
                    self.lock.wait()
                self.plugged = False

    def push(self, kind, data):
        with self.lock:
            self.queue.append((kind, data))
            self.lock.notify_all()

    def push_data(self, data):
        for i in range(0, len(data), self.IN_CHUNK):
            self.push("bulk", data[i:i + self.IN_CHUNK])

    def in_loop(self):
        while True:
            with self.lock:
                while not self.queue or not self.plugged:
                    self.lock.wait(1.0)
                    if self.queue and not self.plugged and self.enabled:
                        log(self.ffs, "the FIFO is not plugged yet")
                kind, data = self.queue.popleft()
                self.sending = True
            self.send(self.ep["int" if kind == "int" else "in"], data)
            with self.lock:
                self.sending = False
                self.lock.notify_all()

    def out_loop(self):
        ep = self.ep["out"]
        while True:
            with self.lock:
                while self.held:
                    self.lock.wait()
            while True:
                self.wait_enabled()
                try:
                    d = os.read(ep, self.BULK_MAXP)
                    break
                except OSError as e:
                    log(self.ffs, "OUT read:", e)
                    with self.lock:
                        self.enabled = False
            with self.lock:
                self.from_host += d
                self.lock.notify_all()

    def answer(self, rtype, req, value, index, length):
        with self.lock:
            self.requests[-1] = "%02x:%02x:%04x:%04x:%d" % (rtype, req, value, index, length)
        try:
            super().answer(rtype, req, value, index, length)
        except Exception as e:   # never leave ep0 unanswered: the host waits for it
            log(self.ffs, "answer to %02x %02x %04x: %r" % (rtype, req, value, e))
            try:
                os.read(self.ep0, 0)
            except OSError:
                pass

    def state_words(self):
        return self.st.items()

    def command(self, cmd, a):
        if cmd == "write":
            self.push_data(bytes.fromhex("".join(a)))
            return ""
        if cmd == "error":
            flags = names(a[0], LSRF)
            self.error_bytes(flags, bytes.fromhex("".join(a[1:])))
            return ""
        if cmd == "lsr":
            self.lsr_only(names(a[0], LSRF))
            return ""
        if cmd == "modem":
            with self.lock:
                self.modem = names(a[0], MODEM)
            self.modem_changed()
            return ""
        if cmd == "idle":
            end = time.monotonic() + int(a[0]) / 1000
            with self.lock:
                while (self.queue or self.sending) and time.monotonic() < end:
                    self.lock.wait(end - time.monotonic())
                if self.queue or self.sending:
                    raise ValueError("still sending to the host")
            return ""
        if cmd == "hold":
            with self.lock:
                self.held = a[0] == "on"
                self.lock.notify_all()
            return ""
        return self.common(cmd, a)

    def lsr_only(self, flags):
        raise ValueError("no LSR-only event on this chip")


# ---- Prolific PL2303 (TA / TB / HXN as the driver tells them apart)

class Pl2303(Chip):
    PRODUCT = "USB-Serial Controller"
    PLUG = True      # its UART state (interrupt) must not overtake the data
    IN_CHUNK = 255   # bulk_in_size 256
    # UART state byte of the interrupt packet (index 8)
    DCD, DSR, BRK, RING, FRAME, PARITY, OVERRUN, CTS = 1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80

    def __init__(self, ffs_dir, variant):
        super().__init__(ffs_dir)
        self.variant = variant = variant or "ta"
        self.hxn = variant == "hxn"
        self.line = bytearray(struct.pack("<IBBB", 9600, 0, 0, 8))
        self.regs = {}
        self.st = dict(variant=variant, line="-", rate="-", sent="-", format="-", dtr=0, rts=0, brk=0,
                       breaks=0, flow="-")

    def descriptors(self):
        return ([G.interface(0, 3, 0xFF, 0, 0), G.endpoint(0x81, 3, 10, 1),
                 G.endpoint(0x02, 2, 64), G.endpoint(0x83, 2, 64)], ["int", "out", "in"])

    def uart_state(self, extra=0):
        m = self.modem
        s = (self.DCD if m & 8 else 0) | (self.DSR if m & 2 else 0) | (self.RING if m & 4 else 0) | \
            (self.CTS if m & 1 else 0)
        return bytes([0xA1, 0x20, 0, 0, 0, 0, 2, 0, s | extra, 0])

    def modem_changed(self):
        with self.lock:
            p = self.uart_state()
        self.push("int", p)

    def error_bytes(self, flags, data):
        extra = (self.BRK if flags & LSRF["BI"] else 0) | (self.FRAME if flags & LSRF["FE"] else 0) | \
                (self.PARITY if flags & LSRF["PE"] else 0) | (self.OVERRUN if flags & LSRF["OE"] else 0)
        for b in data:
            with self.lock:
                p = self.uart_state(extra)
            self.push("int", p)
            self.push("bulk", bytes([b]))

    @staticmethod
    def decode_rate(b, alt):
        v = struct.unpack_from("<I", b)[0]
        if not (b[3] & 0x80):
            return "direct %d" % v, float(v)
        if alt:   # TA/TB: 12M*32 / (mantissa * 2^exponent)
            mant = b[0] | (b[1] & 0x07) << 8
            exp = ((b[1] >> 4) & 0x0E) | (b[2] & 1)
            return "divisor %02x%02x%02x%02x (m %d e %d)" % (b[3], b[2], b[1], b[0], mant, exp), \
                12e6 * 32 / (mant << exp) if mant else 0.0
        mant = b[0] | (b[1] & 1) << 8      # HX/HXD: 12M*32 / (mantissa * 4^exponent)
        exp = (b[1] >> 1) & 7
        return "divisor %02x%02x%02x%02x (m %d e %d)" % (b[3], b[2], b[1], b[0], mant, exp), \
            12e6 * 32 / (mant << (2 * exp))

    def setup_in(self, rtype, req, value, index, length):
        if rtype == 0xA1 and req == 0x21:          # GET_LINE_REQUEST
            return bytes(self.line)
        if rtype == 0xC0 and req == (0x81 if self.hxn else 0x01):   # vendor read
            if value == 0x8080:                      # HX status: TA/TB answer it
                return None if self.hxn else b"\x00"
            reg = value if self.hxn else value & 0x7F
            return bytes([self.regs.get(reg, 0)])
        return None

    def setup_out(self, rtype, req, value, index, data):
        st = self.st
        if rtype == 0x21 and req == 0x20 and len(data) == 7:   # SET_LINE_REQUEST
            self.line[:] = data
            sent, rate = self.decode_rate(data, self.variant in ("ta", "tb"))
            st["line"] = data.hex()
            st["sent"] = sent.replace(" ", "_")
            st["rate"] = "%.1f" % rate
            st["format"] = "%d%s%s" % (data[6], "NOEMS"[data[5]] if data[5] < 5 else "?",
                                       {0: "1", 1: "1.5", 2: "2"}.get(data[4], "?"))
        elif rtype == 0x21 and req == 0x22:                    # SET_CONTROL_REQUEST
            st["dtr"], st["rts"] = value & 1, (value >> 1) & 1
        elif rtype == 0x21 and req == 0x23:                    # BREAK_REQUEST
            st["brk"] = 1 if value else 0
            if value:
                st["breaks"] += 1
        elif rtype == 0x40 and req == (0x80 if self.hxn else 0x01):   # vendor write
            self.regs[value] = index & 0xFF
            if value == (0x0A if self.hxn else 0):
                st["flow"] = "%02x" % index
        else:
            return False
        return True


# ---- WCH CH340/CH341

class Ch341(Chip):
    PRODUCT = "USB Serial"
    BULK_MAXP = 32
    IN_CHUNK = 32    # the driver's bulk URB is one packet (bulk_in_size unset)
    CLK = 48000000

    def __init__(self, ffs_dir, variant):
        super().__init__(ffs_dir)
        self.version = 0x31
        self.nobreak = variant == "nobreak"
        self.regs = {0x05: 0x01, 0x18: 0xC3, 0x25: 0x00, 0x12: 0x00, 0x13: 0x00}
        self.st = dict(variant=variant or "ch340", version="%02x" % self.version, prescaler="-", divisor="-",
                       rate="-", lcr="-", format="-", dtr=0, rts=0, brk=0, breaks=0, init=0)

    def descriptors(self):
        return ([G.interface(0, 3, 0xFF, 0x01, 0x02), G.endpoint(0x82, 2, 32), G.endpoint(0x02, 2, 32),
                 G.endpoint(0x81, 3, 8, 1)], ["in", "out", "int"])

    def status_byte(self):
        return 0x90 | (~self.modem & 0x0F)   # the driver: status = ~data[2] & 0x0f

    def modem_changed(self):
        with self.lock:
            p = bytes([0x08, 0x00, self.status_byte(), 0xEE])
        self.push("int", p)

    def error_bytes(self, flags, data):
        self.push_data(data)    # nothing in ch341.c reads a line status

    def decode(self):
        ps_reg, div_reg = self.regs[0x12], self.regs[0x13]
        ps, fact = ps_reg & 3, (ps_reg >> 2) & 1
        div = 0x100 - div_reg
        self.st["prescaler"], self.st["divisor"] = "%02x" % ps_reg, "%02x" % div_reg
        if div:
            self.st["rate"] = "%.1f" % (self.CLK / ((1 << (12 - 3 * ps - fact)) * div))
        lcr = self.regs[0x18]
        self.st["lcr"] = "%02x" % lcr
        par = "N"
        if lcr & 0x08:
            par = {0: "O", 0x10: "E", 0x20: "M", 0x30: "S"}[lcr & 0x30]
        self.st["format"] = "%d%s%d" % (5 + (lcr & 3), par, 2 if lcr & 4 else 1)

    def setup_in(self, rtype, req, value, index, length):
        if rtype != 0xC0:
            return None
        if req == 0x5F:                                   # READ_VERSION
            return bytes([self.version, 0])
        if req == 0x95:                                   # READ_REG: two registers
            r1, r2 = value & 0xFF, value >> 8
            if self.nobreak and r1 == 0x05:
                return None
            if r1 == 0x06:                                # modem status, inverted
                return bytes([~self.modem & 0xFF, 0xEE])
            return bytes([self.regs.get(r1, 0), self.regs.get(r2, 0)])
        return None

    def setup_out(self, rtype, req, value, index, data):
        if rtype != 0x40:
            return False
        st = self.st
        if req == 0xA1:                                   # SERIAL_INIT
            st["init"] += 1
        elif req == 0x9A:                                 # WRITE_REG r2<<8|r1, v2<<8|v1
            r1, r2 = value & 0xFF, value >> 8
            old_brk = not (self.regs[0x05] & 1)
            self.regs[r1] = index & 0xFF
            self.regs[r2] = index >> 8
            self.decode()
            st["brk"] = 0 if self.regs[0x05] & 1 else 1
            if st["brk"] and not old_brk:
                st["breaks"] += 1
        elif req == 0xA4:                                 # MODEM_CTRL: ~control
            st["dtr"], st["rts"] = 0 if value & 0x20 else 1, 0 if value & 0x40 else 1
        else:
            return False
        return True


# ---- Silicon Labs CP2102

class Cp210x(Chip):
    PRODUCT = "CP2102 USB to UART Bridge Controller"
    IN_CHUNK = 255   # bulk_in_size 256
    ESC_EVENTS = {"PE", "FE", "BI", "OE"}

    def __init__(self, ffs_dir, variant):
        super().__init__(ffs_dir)
        self.partnum = 0x02
        self.flow = bytearray(struct.pack("<IIII", 0x01, 0x40, 0x80, 0x80))
        self.errors_seen = 0
        self.st = dict(variant="cp2102", enabled=0, rate="-", line_ctl="-", format="-", flow="-", dtr=0, rts=0,
                       brk=0, breaks=0, esc="00", purges=0, dropped=0)

    def descriptors(self):
        return ([G.interface(0, 2, 0xFF, 0, 0), G.endpoint(0x81, 2, 64), G.endpoint(0x01, 2, 64)], ["in", "out"])

    def esc(self):
        return int(self.st["esc"], 16)

    def escaped(self, data):
        e = self.esc()
        if not e:
            return data
        return data.replace(bytes([e]), bytes([e, 0]))

    def command(self, cmd, a):
        if cmd == "write":
            self.push_data(self.escaped(bytes.fromhex("".join(a))))
            return ""
        return super().command(cmd, a)

    def error_bytes(self, flags, data):
        e = self.esc()
        with self.lock:
            self.errors_seen |= flags
        for b in data:
            if e:
                self.push("bulk", bytes([e, 1, flags, b]))
            else:
                with self.lock:
                    self.st["dropped"] += 1
                self.push("bulk", self.escaped(bytes([b])))

    def lsr_only(self, flags):
        e = self.esc()
        if not e:
            raise ValueError("event mode is off")
        self.push("bulk", bytes([e, 2, flags]))

    def modem_changed(self):
        pass   # no interrupt endpoint: the driver reads GET_MDMSTS on TIOCMGET

    def setup_in(self, rtype, req, value, index, length):
        st = self.st
        if rtype == 0xC0 and req == 0xFF and value == 0x370B:     # GET_PARTNUM (1, then 2 bytes)
            if length == 1:
                st["esc"], st["enabled"] = "00", 0                # a new attach: the chip was reset
            return bytes([self.partnum, 0])
        if rtype != 0xC1:
            return None
        if req == 0x14:                                           # GET_FLOW
            return bytes(self.flow)
        if req == 0x10:                                           # GET_COMM_STATUS, 0x13 bytes
            return struct.pack("<IIIIBBB", 0, 0, 0, 0, 0, 0, 0)
        if req == 0x08:                                           # GET_MDMSTS
            m = self.modem
            return bytes([st["dtr"] | st["rts"] << 1 | (0x10 if m & 1 else 0) | (0x20 if m & 2 else 0) |
                          (0x40 if m & 4 else 0) | (0x80 if m & 8 else 0)])
        return None

    def setup_out(self, rtype, req, value, index, data):
        st = self.st
        if rtype != 0x41:
            return False
        if req == 0x00:                                           # IFC_ENABLE
            st["enabled"] = value
            if not value:
                st["esc"] = "00"                                  # disabling ends event mode
        elif req == 0x1E and len(data) == 4:                      # SET_BAUDRATE
            st["rate"] = "%d" % struct.unpack("<I", data)[0]
        elif req == 0x03:                                         # SET_LINE_CTL
            st["line_ctl"] = "%04x" % value
            st["format"] = "%d%s%s" % ((value >> 8) & 0xF, "NOEMS?????????"[(value >> 4) & 0xF],
                                       {0: "1", 1: "1.5", 2: "2"}.get(value & 0xF, "?"))
        elif req == 0x13 and len(data) == 16:                     # SET_FLOW
            self.flow[:] = data
            st["flow"] = data.hex()
        elif req == 0x19:                                         # SET_CHARS
            pass
        elif req == 0x07:                                         # SET_MHS
            if value & 0x100:
                st["dtr"] = value & 1
            if value & 0x200:
                st["rts"] = (value >> 1) & 1
        elif req == 0x05:                                         # SET_BREAK
            if value and not st["brk"]:
                st["breaks"] += 1
            st["brk"] = value & 1
        elif req == 0x15:                                         # EMBED_EVENTS
            st["esc"] = "%02x" % (value & 0xFF)
        elif req == 0x12:                                         # PURGE
            st["purges"] += 1
        else:
            return False
        return True



# name: class, vid, pid, bcdDevice by variant, manufacturer, the host driver's module
CHIPS = {
    "pl2303": (Pl2303, "0x067b", "0x2303", {"": "0x0300", "ta": "0x0300", "tb": "0x0500", "hxn": "0x0100"},
               "Prolific Technology Inc.", "pl2303"),
    "ch341": (Ch341, "0x1a86", "0x7523", {"": "0x0264", "nobreak": "0x0264"}, "", "ch341"),
    "cp2102": (Cp210x, "0x10c4", "0xea60", {"": "0x0100"}, "Silicon Labs", "cp210x"),
}


def parse(option):
    """'--pl2303=tb' -> ('pl2303', 'tb'); None for an option that names no chip."""
    name, _, variant = option[2:].partition("=")
    if not option.startswith("--") or name not in CHIPS:
        return None
    if variant not in CHIPS[name][3]:
        raise ValueError("no variant %r of %s" % (variant, name))
    return name, variant


def make(name, variant):
    """Makes the chip's gadget in configfs and answers it on FunctionFS;
    returns (the gadget's configfs directory, the chip)."""
    cls, vid, pid, bcds, manufacturer, _ = CHIPS[name]
    gd = G.make_gadget(name, vid, pid, bcds[variant], manufacturer, cls.PRODUCT, "HF%s001" % name.upper())
    G.add_function(gd, "ffs." + name)
    G.mount_functionfs(name, "/dev/ffs-" + name)
    chip = cls("/dev/ffs-" + name, variant)
    chip.begin()
    return gd, chip
