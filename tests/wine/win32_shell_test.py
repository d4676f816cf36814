#!/usr/bin/env python3
"""The Windows shell calls of the start-up and the file-type registration refresh, under Wine.

Usage: win32_shell_test.py <source checkout>

Run on a private X display (scripts/run_under_xvfb.py). Cross-builds src/app/win32_shell_calls.cpp
and src/app/file_type_registration.cpp with tests/wine/win32_shell_driver.cpp into one static
Windows program, makes a Wine prefix of its own in a temporary folder, and checks what the program
does against the registry as `wine reg query` reads it. Prints every case; exits 0 when all hold,
1 when one fails, 77 (skipped) when the cross compiler or Wine is missing.
"""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
TOOLS = {
    "x86_64-w64-mingw32-g++-posix": "g++-mingw-w64-x86-64-posix",
    "wine": "wine and wine64",
    "wineboot": "wine and wine64",
    "wineserver": "wine and wine64",
}
SOURCES = ("tests/wine/win32_shell_driver.cpp", "src/app/win32_shell_calls.cpp",
           "src/app/file_type_registration.cpp")
CALL_TIMEOUT_S = 120
# A new prefix takes about 15 s on a loaded machine; the cap is for a far busier one.
BOOT_TIMEOUT_S = 300

CLASSES = "Software\\Classes"
TYPES = ((".lorv", "ORVS.Project.lorv", "ORVS-L project"),
         (".morv", "ORVS.Module.morv", "ORVS-L module"))
APP_DIR = "C:\\Program Files\\ORVS Тест"
EXE = APP_DIR + "\\orvs.exe"
ICON = APP_DIR + "\\assets\\orvs.ico"
GONE_ICON = APP_DIR + "\\assets\\gone.ico"
UNPACKED_ICON = "C:\\Temp\\_MEI4711\\orvs.ico"
SCRATCH = "Software\\ORVS Test"
# Value types as the registry numbers them.
REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ = 1, 2, 3, 4, 7
# The default value's name as reg prints it, in English and in Russian.
DEFAULT_NAMES = ("(Default)", "(По умолчанию)")


def hex16(text):
    return text.encode("utf-16-le").hex()


def sz(text, terminator=True):
    return text.encode("utf-16-le") + (b"\0\0" if terminator else b"")


class Checks:
    def __init__(self):
        self.failed = []

    def equal(self, name, got, expected):
        if got == expected:
            print("ok   %s" % name, flush=True)
        else:
            self.failed.append(name)
            print("FAIL %s\n     got:      %r\n     expected: %r" % (name, got, expected),
                  flush=True)


class Wine:
    def __init__(self, work, driver):
        self.driver = driver
        self.served = None
        self.prefix = os.path.join(work, "prefix")
        home = os.path.join(work, "home")
        os.makedirs(home)
        self.env = dict(
            os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", HOME=home,
            XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
            XDG_CACHE_HOME=os.path.join(home, "cache"),
            # No menu entries or file types for the desktop, no Mono or Gecko to fetch.
            WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d",
            # Windows' file names in UTF-8 on disk; the programs themselves get en-US code pages,
            # in which the test's Cyrillic letters exist only as UTF-16.
            LC_ALL="C.UTF-8")

    def run(self, args, locale=None, timeout=CALL_TIMEOUT_S):
        """The call's status and output. The output goes through files, not pipes: the
        processes Wine keeps running beside the server would hold a pipe open."""
        env = self.env if locale is None else dict(self.env, LC_ALL=locale)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                  timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(args, done.returncode, out.read(), err.read())

    def boot(self):
        started = time.monotonic()
        # One server for every call: each one would otherwise start the server and Wine's
        # desktop process again, a few seconds each. It goes to the background once it listens.
        os.makedirs(self.prefix)
        if self.run(["wineserver", "-p"]).returncode != 0:
            raise RuntimeError("wineserver -p failed")
        done = self.run(["wineboot", "-i"], timeout=BOOT_TIMEOUT_S)
        if done.returncode != 0:
            raise RuntimeError("wineboot -i failed: %s" % done.stderr.decode(errors="replace"))
        return time.monotonic() - started

    def stop(self):
        if self.served is not None:
            self.served.stdin.close()
            try:
                self.served.wait(timeout=CALL_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.served.kill()
        self.run(["wineserver", "-k"])
        self.run(["wineserver", "-w"])

    def path(self, windows_path):
        """The Unix path of a path on drive C:."""
        assert windows_path.startswith("C:\\")
        return os.path.join(self.prefix, "drive_c", *windows_path[3:].split("\\"))

    def call(self, command, *args):
        """The output lines of a command of the driver that serves them all, each a dict of its
        key=value words: a Wine process takes about half a second to start on a loaded machine."""
        if self.served is None:
            self.served = subprocess.Popen(["wine", self.driver, "serve"], env=self.env,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
            self.pending = b""
        self.served.stdin.write((" ".join((command,) + args) + "\n").encode())
        self.served.stdin.flush()
        deadline = time.monotonic() + CALL_TIMEOUT_S
        lines = []
        while True:
            while b"\n" not in self.pending:
                ready, _, _ = select.select([self.served.stdout], [], [],
                                            max(0, deadline - time.monotonic()))
                chunk = os.read(self.served.stdout.fileno(), 65536) if ready else None
                if not chunk:
                    raise RuntimeError("driver %s: %s" % (
                        command, "no answer in time" if chunk is None else "ended"))
                self.pending += chunk
            line, self.pending = self.pending.split(b"\n", 1)
            line = line.decode().strip()
            if line.startswith("done="):
                if line != "done=0":
                    raise RuntimeError("driver %s: %s" % (command, line))
                return [dict(word.split("=", 1) for word in text.split()) for text in lines]
            lines.append(line)

    def call_alone(self, command, *args):
        """The same in a process of its own, which reads the display's settings as it starts."""
        done = self.run(["wine", self.driver, command] + list(args))
        if done.returncode != 0:
            raise RuntimeError("driver %s ended with %d: %s" % (
                command, done.returncode, done.stderr.decode(errors="replace")))
        return [dict(word.split("=", 1) for word in line.split())
                for line in done.stdout.decode().splitlines() if "=" in line]

    def refresh(self, exe=EXE, icon=ICON + ",0"):
        args = [hex16(exe), hex16(icon)]
        for type_names in TYPES:
            args += [hex16(name) for name in type_names]
        (counts,) = self.call("refresh", *args)
        return {name: int(value) for name, value in counts.items()}

    def set_default(self, key, kind, data):
        """The key's default value as the type and bytes given, set by the driver."""
        self.call("fixture-value", hex16(key), str(kind), data.hex())

    def reg(self, *args):
        done = self.run(["wine", "reg"] + list(args))
        return done.returncode

    def query_text(self, key):
        """What reg query /s prints, or nothing when the key is missing. Read with Russian code
        pages, whose console one holds Cyrillic letters; the English one would print "?"."""
        done = self.run(["wine", "reg", "query", "HKCU\\" + key, "/s"], locale="ru_RU.UTF-8")
        return done.stdout.decode("cp866") if done.returncode == 0 else None

    def query(self, key):
        """{subkey below key: {value name: (type, data)}} as reg query /s prints it; the default
        value's name is ""; nothing when the key is missing."""
        text = self.query_text(key)
        if text is None:
            return None
        # Wine prints the key itself only when it holds values.
        tree, current = {"": {}}, None
        root = "HKEY_CURRENT_USER\\" + key
        for line in text.splitlines():
            if line.startswith("HKEY_"):
                current = line[len(root) + 1:] if line != root else ""
                tree.setdefault(current, {})
            elif line.startswith("    ") and current is not None:
                name, kind, data = (line[4:].split("    ", 2) + [""])[:3]
                tree[current]["" if name in DEFAULT_NAMES else name] = (kind, data)
        return tree


def registration(exe, icon_spec):
    """What reg query shows of Software\\Classes for the two types: their keys and values."""
    command = '"%s" "%%1"' % exe
    tree = {}
    for extension, progid, friendly in TYPES:
        tree[extension] = {"": ("REG_SZ", progid)}
        tree[progid] = {"": ("REG_SZ", friendly)}
        tree[progid + "\\DefaultIcon"] = {"": ("REG_SZ", icon_spec)}
        tree[progid + "\\shell"] = {}
        tree[progid + "\\shell\\open"] = {}
        tree[progid + "\\shell\\open\\command"] = {"": ("REG_SZ", command)}
    return tree


def registered(wine):
    """Every key below Software\\Classes of the user, which holds nothing else in a new prefix."""
    tree = wine.query(CLASSES) or {}
    if tree.get("") == {}:
        del tree[""]
    return tree


def check_registration(wine, checks):
    checks.equal("an empty registry gets both types: 8 writes, 2 notifications",
                 wine.refresh(), {"writes": 8, "failed_writes": 0, "notifies": 2})
    wanted = registration(EXE, ICON + ",0")
    checks.equal("reg query shows the eight keys with REG_SZ defaults, command and icon",
                 registered(wine), wanted)
    print("     " + "\n     ".join(wine.query_text(CLASSES).strip().splitlines()))
    checks.equal("a second refresh with the same values writes nothing",
                 wine.refresh(), {"writes": 0, "failed_writes": 0, "notifies": 0})

    ext_key = CLASSES + "\\.lorv"
    icon_key = CLASSES + "\\ORVS.Project.lorv\\DefaultIcon"
    command_key = CLASSES + "\\ORVS.Project.lorv\\shell\\open\\command"
    morv_key = CLASSES + "\\.morv"
    content_type = {"Content Type": ("REG_SZ", "application/zip")}
    # (case, the changes made by hand, values that stay beside the registration)
    hand_changes = [
        ("the extension given to another program",
         [lambda: wine.set_default(morv_key, REG_SZ, sz("Other.File"))], {}),
        ("an old open command",
         [lambda: wine.set_default(command_key, REG_SZ, sz('"C:\\Old\\orvs.exe" "%1"'))], {}),
        ("the icon key deleted", [lambda: wine.reg("delete", "HKCU\\" + icon_key, "/f")], {}),
        ("an empty icon value", [lambda: wine.set_default(icon_key, REG_SZ, sz(""))], {}),
        ("an icon in a one-file unpack folder",
         [lambda: wine.set_default(icon_key, REG_SZ, sz(UNPACKED_ICON + ",0"))], {}),
        ("an icon file that is gone",
         [lambda: wine.set_default(icon_key, REG_SZ, sz(GONE_ICON + ",0"))], {}),
        ("the right icon text as REG_EXPAND_SZ",
         [lambda: wine.set_default(icon_key, REG_EXPAND_SZ, sz(ICON + ",0"))], {}),
        ("the extension's default a REG_DWORD",
         [lambda: wine.set_default(morv_key, REG_DWORD, (7).to_bytes(4, "little"))], {}),
        ("the extension key without a default value",
         [lambda: wine.reg("delete", "HKCU\\" + ext_key, "/f"),
          lambda: wine.reg("add", "HKCU\\" + ext_key, "/v", "Content Type", "/d",
                           "application/zip", "/f")],
         {".lorv": content_type}),
    ]
    for case, steps, kept in hand_changes:
        for step in steps:
            step()
        checks.equal("written back, that type only: " + case, wine.refresh(),
                     {"writes": 4, "failed_writes": 0, "notifies": 1})
        expected = registration(EXE, ICON + ",0")
        for subkey, values in kept.items():
            expected[subkey] = dict(expected[subkey], **values)
        checks.equal("reg query shows the registration again: " + case, registered(wine),
                     expected)
    wine.reg("delete", "HKCU\\" + ext_key, "/v", "Content Type", "/f")
    checks.equal("and nothing is written after the repairs", wine.refresh(),
                 {"writes": 0, "failed_writes": 0, "notifies": 0})

    # A wanted icon that is stale is written at every start, as the rule makes it.
    for case, icon_spec in [("a missing file", GONE_ICON + ",0"),
                            ("a one-file unpack folder", UNPACKED_ICON + ",0")]:
        runs = [wine.refresh(icon=icon_spec)["writes"] for _ in range(2)]
        checks.equal("a stale icon value is rewritten at every start: " + case, runs, [8, 8])
    wine.refresh()

    # (case, executable path): texts the command and the icon carry as they stand.
    odd_paths = [
        ("blanks and quotes", 'C:\\Program Files\\ORVS "Beta" Tools\\orvs.exe'),
        ("300 characters with Cyrillic letters",
         ("C:\\Программы\\" + "Длинная папка " * 40)[:291] + "\\orvs.exe"),
    ]
    assert len(odd_paths[1][1]) == 300
    for case, exe in odd_paths:
        checks.equal("registered for an executable with " + case, wine.refresh(exe=exe),
                     {"writes": 8, "failed_writes": 0, "notifies": 2})
        checks.equal("reg query shows the command and icon for " + case, registered(wine),
                     registration(exe, ICON + ",0"))
        checks.equal("a second refresh writes nothing for " + case,
                     wine.refresh(exe=exe)["writes"], 0)
    wine.refresh()

    # A write that fails in the middle of a refresh: the refresh goes on, the value stays.
    old_command = '"C:\\Old\\orvs.exe" "%1"'
    wine.set_default(command_key, REG_SZ, sz(old_command))
    wine.call("fixture-lock", hex16(command_key))
    checks.equal("a refresh whose command key may only be read goes on to the other type",
                 wine.refresh(), {"writes": 4, "failed_writes": 1, "notifies": 1})
    expected = registration(EXE, ICON + ",0")
    expected["ORVS.Project.lorv\\shell\\open\\command"] = {"": ("REG_SZ", old_command)}
    checks.equal("the command that could not be written is left as it was", registered(wine),
                 expected)


def check_reads(wine, checks):
    long_text = "x" * 5000 + " Тест"
    # (case, value type, stored bytes, what the read gives); no type: no default value.
    cases = [
        ("a missing key", "missing", None, None),
        ("a key without a default value", None, None, None),
        ("a REG_DWORD", REG_DWORD, (7).to_bytes(4, "little"), None),
        ("a REG_EXPAND_SZ", REG_EXPAND_SZ, sz("C:\\x.ico,0"), None),
        ("a REG_MULTI_SZ", REG_MULTI_SZ, sz("a") + sz("b") + b"\0\0", None),
        ("a REG_BINARY", REG_BINARY, b"\x01\x02", None),
        ("an empty REG_SZ", REG_SZ, sz(""), ""),
        ("a REG_SZ of 5,005 characters", REG_SZ, sz(long_text), long_text),
        ("a REG_SZ without its NUL", REG_SZ, sz("no end", terminator=False), "no end"),
        ("a REG_SZ with a NUL inside", REG_SZ, sz("first\0second"), "first"),
        ("a REG_SZ of an odd byte count", REG_SZ, sz("odd", terminator=False) + b"x", "odd"),
    ]
    keys = ["%s\\read %d" % (SCRATCH, index) for index in range(len(cases))]
    fixtures = []
    for key, (_, kind, data, _) in zip(keys, cases):
        if kind is None:
            wine.reg("add", "HKCU\\" + key, "/v", "Other", "/d", "x", "/f")
        elif kind != "missing":
            fixtures += [hex16(key), str(kind), data.hex()]
    wine.call("fixture-value", *fixtures)
    results = wine.call("read", *[hex16(key) for key in keys])
    for (case, _, _, expected), result in zip(cases, results):
        got = bytes.fromhex(result["value"]).decode("utf-16-le") if "value" in result else None
        checks.equal("read of " + case, got, expected)


def check_writes(wine, checks):
    long_text = "Значение " * 600
    written = SCRATCH + "\\write"
    dword_key = written + "\\dword"
    wine.reg("add", "HKCU\\" + dword_key, "/ve", "/t", "REG_DWORD", "/d", "7", "/f")
    checks.equal("writes below missing parents and over a REG_DWORD default succeed",
                 wine.call("write", hex16(written + "\\new parent\\ключ"), hex16(long_text),
                           hex16(dword_key), hex16("text")),
                 [{"written": "1"}, {"written": "1"}])
    checks.equal("reg query shows each new parent, the whole value and a REG_SZ",
                 wine.query(written),
                 {"": {}, "new parent": {}, "new parent\\ключ": {"": ("REG_SZ", long_text)},
                  "dword": {"": ("REG_SZ", "text")}})

    failing = SCRATCH + "\\failing"
    # Before the volatile key: a volatile key's new parents are volatile too.
    wine.set_default(failing + "\\locked", REG_SZ, sz("kept"))
    wine.call("fixture-volatile", hex16(failing + "\\volatile"))
    wine.call("fixture-lock", hex16(failing + "\\locked"))
    before = wine.query(failing)
    # (case, subkey)
    cases = [
        ("a key below a volatile key", failing + "\\volatile\\new\\deeper"),
        ("a key name of 300 characters below new parents",
         failing + "\\new\\parents\\" + "n" * 300),
        ("a key that may only be read", failing + "\\locked"),
        ("a key below one that may only be read", failing + "\\locked\\below"),
        ("an empty key name", failing + "\\\\empty"),
    ]
    args = []
    for _, subkey in cases:
        args += [hex16(subkey), hex16("new value")]
    for (case, _), result in zip(cases, wine.call("write", *args)):
        checks.equal("a failing write gives false: " + case, result, {"written": "0"})
    checks.equal("the failing writes left every key and value as it was", wine.query(failing),
                 before)


def check_stale_rule(wine, checks):
    # (case, registered icon value, stale)
    cases = [
        ("an existing icon file", ICON + ",0", False),
        ("quoted with blanks around", '  "%s"  ,0' % ICON, False),
        ("empty", "", True),
        ("no path before the comma", ",0", True),
        ("only quotes", ' "" ,0', True),
        ("an existing file in a one-file unpack folder", UNPACKED_ICON + ",0", True),
        ("the same in lower case", UNPACKED_ICON.replace("_MEI", "_mei") + ",0", True),
        ("a missing file", GONE_ICON + ",0", True),
        ("a folder", APP_DIR + "\\assets,0", True),
    ]
    results = wine.call("stale", *[hex16(value) for _, value, _ in cases])
    for (case, _, stale), result in zip(cases, results):
        checks.equal("stale icon rule with the files of Windows: " + case, result,
                     {"stale": "1" if stale else "0"})


def check_identity_and_icons(wine, checks):
    checks.equal("SetCurrentProcessExplicitAppUserModelID accepts the identifier",
                 wine.call("app-id", hex16("ORVS.Vornhelm.Desktop.1")), [{"set": "1"}])
    not_icons = {
        "a missing file": APP_DIR + "\\assets\\missing.ico",
        "an empty file": APP_DIR + "\\assets\\empty.ico",
        "a folder": APP_DIR + "\\assets",
        "a PNG image": APP_DIR + "\\assets\\orvs.png",
        "a text file": APP_DIR + "\\assets\\text.ico",
    }
    # (dpi, big size, small size): the metrics at that resolution.
    resolutions = [(96, "32x32", "16x16"), (144, "48x48", "24x24")]
    for dpi, big, small in resolutions:
        wine.reg("add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                 "/d", str(dpi), "/f")
        lines = wine.call_alone("icons", hex16(ICON), *[hex16(path) for path in not_icons.values()])
        checks.equal("the window gets both icons of orvs.ico at %d dpi" % dpi, lines[:2],
                     [{"slot": "big", "metrics": big, "loaded": "1", "window_icon": "loaded",
                       "size": big},
                      {"slot": "small", "metrics": small, "loaded": "1",
                       "window_icon": "loaded", "size": small}])
        for index, case in enumerate(not_icons, start=1):
            checks.equal("no handle and nothing sent at %d dpi for %s" % (dpi, case),
                         [(line["loaded"], line["window_icon"])
                          for line in lines[2 * index:2 * index + 2]],
                         [("0", "none"), ("0", "none")])


def make_files(wine, checkout):
    assets = wine.path(APP_DIR + "\\assets")
    os.makedirs(assets)
    open(wine.path(EXE), "wb").close()
    for name in ("orvs.ico", "orvs.png"):
        shutil.copy(os.path.join(checkout, "resources", "assets", name), assets)
    open(os.path.join(assets, "empty.ico"), "wb").close()
    with open(os.path.join(assets, "text.ico"), "w") as f:
        f.write("not an icon\n")
    os.makedirs(os.path.dirname(wine.path(UNPACKED_ICON)))
    shutil.copy(os.path.join(checkout, "resources", "assets", "orvs.ico"),
                wine.path(UNPACKED_ICON))


def build(checkout, work):
    driver = os.path.join(work, "win32_shell_driver.exe")
    compiler = ["x86_64-w64-mingw32-g++-posix"]
    if shutil.which("ccache"):
        compiler.insert(0, "ccache")
    subprocess.run(compiler + ["-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", "-static",
                               "-I", os.path.join(checkout, "src"), "-o", driver] +
                   [os.path.join(checkout, source) for source in SOURCES] +
                   ["-ladvapi32", "-lshell32", "-luser32", "-lgdi32"],
                   check=True, timeout=CALL_TIMEOUT_S * 2)
    return driver


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    checkout = os.path.abspath(sys.argv[1])
    missing = sorted({package for tool, package in TOOLS.items() if not shutil.which(tool)})
    if missing:
        print("SKIPPED: the cross compiler or Wine is missing (Debian packages %s; "
              "scripts/install-deps.sh installs them)" % ", ".join(missing))
        return SKIPPED
    if not os.environ.get("DISPLAY"):
        sys.exit("no X display: run under scripts/run_under_xvfb.py")
    with tempfile.TemporaryDirectory(prefix="orvs-wine-") as work:
        started = time.monotonic()
        driver = build(checkout, work)
        print("cross-built the driver in %.1f s" % (time.monotonic() - started), flush=True)
        wine = Wine(work, driver)
        try:
            print("made the Wine prefix in %.1f s (%s)" % (
                wine.boot(), wine.run(["wine", "--version"]).stdout.decode().strip()),
                flush=True)
            started = time.monotonic()
            make_files(wine, checkout)
            checks = Checks()
            check_registration(wine, checks)
            check_stale_rule(wine, checks)
            check_reads(wine, checks)
            check_writes(wine, checks)
            check_identity_and_icons(wine, checks)
            print("cases ran in %.1f s" % (time.monotonic() - started))
        finally:
            wine.stop()
    if checks.failed:
        print("%d case(s) failed" % len(checks.failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
