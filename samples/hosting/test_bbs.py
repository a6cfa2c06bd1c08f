#!/usr/bin/env python3
"""A tiny BBS for trying a door: it answers telnet callers on a TCP port, writes a drop
file for each (DOOR32.SYS by default), runs the door through bbsbridge with the caller's
socket as descriptor 3, and greets the caller again when the door is done.

    test_bbs.py [options] -- DOOR [ARGS...]

Python's standard library only. One caller at a time, on node 1; Ctrl+C ends it.
"""
import argparse
import errno
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def door32_sys(args, local):
    # comm type, handle, baud, BBS, record, real name, handle, level, minutes, emulation, node
    return [
        "0" if local else "2",
        "0" if local else "3",
        "0" if local else "115200",
        "Test BBS 1.0",
        "1",
        args.user,
        args.user.split()[0].lower(),
        str(args.level),
        str(args.minutes),
        "1",
        str(args.node),
    ]


def door_sys(args, local):
    lines = [""] * 52
    values = {
        1: "COM0:" if local else "COM1:",
        2: "0" if local else "115200",
        3: "8",
        4: str(args.node),
        5: "115200",
        6: "Y", 7: "N", 8: "Y", 9: "Y",
        10: args.user,
        11: "Testville, Nowhere",
        12: "555-0100", 13: "555-0101", 14: "SECRET",
        15: str(args.level),
        16: "12",
        17: "12/01/26",
        18: str(args.minutes * 60),
        19: str(args.minutes),
        20: "GR",
        21: "24",
        22: "N", 23: "1", 24: "1", 25: "12/31/99", 26: "1", 27: "Z",
        28: "3", 29: "7", 30: "0", 31: "9999",
        32: "01/01/70",
        33: "C:\\BBS\\", 34: "C:\\BBS\\GEN\\",
        35: "Sam Sysop",
        36: args.user.split()[0].lower(),
        37: "00:00", 38: "Y", 39: "N", 40: "Y", 41: "7", 42: "0",
        43: "12/01/26", 44: "10:00", 45: "09:00", 46: "99", 47: "0",
        48: "100", 49: "200",
        50: "A caller of the test BBS",
        51: "0", 52: "5",
    }
    for n, v in values.items():
        lines[n - 1] = v
    return lines


def dorinfo1_def(args, local):
    first, _, last = args.user.partition(" ")
    return [
        "Test BBS", "Sam", "Sysop",
        "COM0" if local else "COM1",
        "0 BAUD,N,8,1" if local else "115200 BAUD,N,8,1",
        "0",
        first, last or "-",
        "Testville, Nowhere",
        "1",
        str(args.level),
        str(args.minutes),
        "-1",
    ]


FORMATS = {
    "door32": ("DOOR32.SYS", door32_sys),
    "doorsys": ("DOOR.SYS", door_sys),
    "dorinfo": ("DORINFO1.DEF", dorinfo1_def),
}


def minutes_back(fmt, path):
    """The minutes left that the drop file holds after the door."""
    try:
        with open(path, "r", encoding="latin-1", newline="") as f:
            lines = f.read().split("\r\n")
    except OSError:
        return None
    index = {"door32": 8, "doorsys": 18, "dorinfo": 11}[fmt]
    return lines[index] if index < len(lines) else None


def run_door(args, conn, drop_path, local):
    bridge = [args.bridge]
    if args.config:
        bridge += ["--config", args.config]
    if args.work:
        bridge += ["--work", args.work]
    if args.charset:
        bridge += ["--charset", args.charset]
    if args.format != "door32" and not local:
        # DOOR.SYS and DORINFO1.DEF name a COM port, not a socket.
        bridge += ["--line", "fd:3,telnet"]
    bridge += [drop_path, "--"] + args.door
    pid = os.fork()
    if pid == 0:
        try:
            if args.door_dir:
                os.chdir(args.door_dir)
            if conn.fileno() == 3:
                os.set_inheritable(3, True)
            else:
                os.dup2(conn.fileno(), 3)  # the copy stays open across exec
            os.execvp(bridge[0], bridge)
        except OSError as e:
            sys.stderr.write("test_bbs: cannot run %s: %s\n" % (bridge[0], e))
        os._exit(127)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def serve(args, conn):
    local = args.local
    name, make = FORMATS[args.format]
    node_dir = os.path.join(args.drop_dir, "node%d" % args.node)
    os.makedirs(node_dir, exist_ok=True)
    drop_path = os.path.join(node_dir, name)
    with open(drop_path, "w", encoding="latin-1", newline="") as f:
        f.write("\r\n".join(make(args, local)) + "\r\n")
    conn.sendall(b"\r\nWelcome to the Test BBS. Starting the door...\r\n")
    code = run_door(args, conn, drop_path, local)
    left = minutes_back(args.format, drop_path)
    report = "call ended: bridge exit %d, minutes left %s" % (code, left)
    print(report, flush=True)
    try:
        conn.sendall(("\r\nBack at the Test BBS (the door said %d). Minutes left: %s. Bye!\r\n"
                      % (code, left)).encode("ascii"))
        conn.shutdown(socket.SHUT_WR)
        # Let the caller read it all before the connection goes.
        conn.settimeout(5)
        while conn.recv(1024):
            pass
    except OSError:
        pass
    conn.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (127.0.0.1)")
    p.add_argument("--port", type=int, default=2323, help="TCP port; 0 picks a free one (2323)")
    p.add_argument("--port-file", help="write the port number to this file once listening")
    p.add_argument("--format", choices=sorted(FORMATS), default="door32", help="drop file to write")
    p.add_argument("--local", action="store_true", help="write a local call (comm type 0, COM0)")
    p.add_argument("--once", action="store_true", help="serve one caller, then end")
    p.add_argument("--node", type=int, default=1)
    p.add_argument("--user", default="Tess Tcaller")
    p.add_argument("--level", type=int, default=100)
    p.add_argument("--minutes", type=int, default=60)
    p.add_argument("--charset", choices=["auto", "utf8", "cp437"],
                   help="the callers' character set, for the bridge: auto asks each caller's "
                   "terminal (default: the bridge's, cp437)")
    p.add_argument("--utf8", dest="charset", action="store_const", const="utf8",
                   help="the same as --charset utf8")
    p.add_argument("--bridge", default="bbsbridge", help="the bbsbridge program (from PATH)")
    p.add_argument("--config", help="EXPRESS.CFn template for the bridge")
    p.add_argument("--work", help="the bridge's work folder (kept)")
    p.add_argument("--drop-dir", default=os.path.join(os.getcwd(), "test-bbs-nodes"),
                   help="where the nodes' drop files go")
    p.add_argument("--door-dir", help="the folder the door runs in (its BBS.DAT and DEMO)")
    p.add_argument("door", nargs=argparse.REMAINDER, help="-- DOOR [ARGS...]")
    args = p.parse_args()
    if args.door and args.door[0] == "--":
        args.door = args.door[1:]
    if not args.door:
        p.error("give the door after --")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((args.host, args.port))
        listener.listen(1)
    except OSError as e:
        sys.exit("test_bbs: cannot listen on %s port %d: %s%s" % (
            args.host, args.port, e.strerror or e,
            " (is a BBS or another demo already there? give another port)"
            if e.errno == errno.EADDRINUSE else ""))
    port = listener.getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print("Test BBS listening on %s port %d" % (args.host, port), flush=True)
    try:
        while True:
            conn, peer = listener.accept()
            print("caller from %s:%d" % peer, flush=True)
            serve(args, conn)
            if args.once:
                break
    except KeyboardInterrupt:
        pass
    listener.close()


if __name__ == "__main__":
    main()
