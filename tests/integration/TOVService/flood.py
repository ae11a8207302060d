#!/usr/bin/python3
# Opens connections to the pen service as one user's flood would, and holds
# them: flood.py SOCKET COUNT. Prints "connected N" once N connections are
# made; on each line "count" from its input prints "kept K", the connections
# the service has not closed; ends when its input closes.
import resource
import socket
import sys

# A flood takes every descriptor it may, whatever soft limit it inherited
# (a login's is often 1024).
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

path, count = sys.argv[1], int(sys.argv[2])
sockets = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
    except OSError:
        s.close()
        continue
    sockets.append(s)
print(f"connected {len(sockets)}", flush=True)

for line in sys.stdin:
    if line.strip() != "count":
        continue
    kept = 0
    for s in sockets:
        s.setblocking(False)
        try:
            kept += s.recv(1, socket.MSG_PEEK) != b""
        except BlockingIOError:
            kept += 1
        except OSError:
            pass
    print(f"kept {kept}", flush=True)
