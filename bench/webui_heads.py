#!/usr/bin/env python3
"""Resident memory of the agent while local connections send a request head
without end: starts the agent (BINARY) in web-UI mode with a paired identity
against a job server that does not answer, opens N connections to its status
page that send "GET / HTTP/1.1", a Host and a header line that never ends,
64 KiB at a time, for --seconds, and samples the agent's VmRSS every 10 ms.
Prints the RSS at rest and at its peak, the MiB each connection got to send
and how long a status request takes afterwards. Linux only (/proc)."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
ap.add_argument('binary', help='the agent, e.g. build/release/src/ferrovane')
ap.add_argument('connections', type=int, help='connections sending an endless head')
ap.add_argument('--post', action='store_true', help='every second connection sends POST instead of GET')
ap.add_argument('--seconds', type=float, default=3.5, help='how long they send (3.5)')
o = ap.parse_args()

home = tempfile.mkdtemp(prefix='webui-heads-')
os.makedirs(f'{home}/.config/ferrovane')
with open(f'{home}/.config/ferrovane/client.json', 'w') as f:
    json.dump({'server_base_url': 'http://127.0.0.1:9', 'client_id': 'cid', 'client_token': 'tok',
               'download_dir': f'{home}/downloads'}, f)
s = socket.socket()
s.bind(('127.0.0.1', 0))
port = s.getsockname()[1]
s.close()
status_url = f'http://127.0.0.1:{port}/api/status'
env = {'HOME': home, 'XDG_CONFIG_HOME': f'{home}/.config', 'PATH': '/usr/bin:/bin'}
agent = subprocess.Popen([o.binary, f'--webui-addr=127.0.0.1:{port}'], env=env, stderr=subprocess.DEVNULL)


def rss_mib():
    with open(f'/proc/{agent.pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024
    return 0.0


try:
    for _ in range(200):
        try:
            urllib.request.urlopen(status_url, timeout=1).read()
            break
        except OSError:
            time.sleep(0.05)
    time.sleep(0.5)
    at_rest = rss_mib()
    end = time.time() + o.seconds
    sent = [0] * o.connections

    def flood(i):
        c = socket.create_connection(('127.0.0.1', port))
        method = 'POST' if o.post and i % 2 else 'GET'
        c.sendall(f'{method} / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: '.encode())
        chunk = b'a' * 65536
        try:
            while time.time() < end:
                sent[i] += c.send(chunk)
        except OSError:
            pass  # closed by the agent
        c.close()

    threads = [threading.Thread(target=flood, args=(i,)) for i in range(o.connections)]
    for t in threads:
        t.start()
    peak = at_rest
    while time.time() < end + 0.2:
        peak = max(peak, rss_mib())
        time.sleep(0.01)
    for t in threads:
        t.join()
    t0 = time.time()
    code = urllib.request.urlopen(status_url, timeout=10).status
    print(f'{o.connections} connections{" (half POST)" if o.post else ""}: RSS at rest {at_rest:.1f} MiB, '
          f'peak {peak:.1f} MiB; MiB sent per connection {sorted(n >> 20 for n in sent)}; '
          f'status {code} afterwards in {1000 * (time.time() - t0):.1f} ms')
finally:
    agent.terminate()
    agent.wait()
    shutil.rmtree(home, ignore_errors=True)
