#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 for the tests that download: the update tests
and the model download of the end-to-end tests.

    update_server.py ROOT TLS_DIR

Makes a self-signed certificate for 127.0.0.1 in TLS_DIR (cert.pem, which the
tests trust as their authority, and key.pem), serves the files under ROOT,
and prints "PORT <n>" once it listens. A Range header "bytes=<start>-" is
answered 206 from that byte. Beside a served file, sidecar files change the
answer:
  <file>.status    the status code to answer with (the body is the file's, if any)
  <file>.hang      the server accepts the request and never answers
  <file>.nolength  the body is sent without a Content-Length, ending at close
  <file>.size      the file is served padded with zero bytes to this length
                   (generated as they are sent, never stored)
  <file>.cut       the next answer announces the whole body, sends this many
                   bytes of it and closes the connection (once: removed then)
  <file>.corrupt   the next answer from byte 0 has its last byte changed
                   (once: removed then)
Every request's path is appended to ROOT/requests.log, followed by a blank
and the Range header's value when there is one.
"""
import http.server
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time

CHUNK = 1 << 20
ZEROS = bytes(CHUNK)


def taken(sidecar):
    """The sidecar's text, removing it; None when there is none."""
    try:
        with open(sidecar) as f:
            text = f.read().strip()
        os.remove(sidecar)
        return text
    except FileNotFoundError:
        return None


def pieces(data, total, start, end, corrupt):
    """The bytes start..end-1 of data padded with zeros to total, in chunks."""
    pos = start
    while pos < end:
        if pos < len(data):
            piece = data[pos:min(end, pos + CHUNK)]
        else:
            piece = ZEROS[:min(CHUNK, end - pos)]
        if corrupt and pos + len(piece) == total:
            piece = piece[:-1] + bytes([piece[-1] ^ 0xFF])
        yield piece
        pos += len(piece)

root, tls_dir = sys.argv[1], sys.argv[2]
cert, key = os.path.join(tls_dir, 'cert.pem'), os.path.join(tls_dir, 'key.pem')
subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
                '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
                '-addext', 'subjectAltName=IP:127.0.0.1'],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'

    def log_message(self, *args):
        pass

    def do_GET(self):
        request_range = self.headers.get('Range')
        with log_lock, open(os.path.join(root, 'requests.log'), 'a') as log:
            log.write(self.path + (' ' + request_range if request_range else '') + '\n')
        path = os.path.join(root, self.path.split('?')[0].lstrip('/'))
        if os.path.exists(path + '.hang'):
            while True:
                time.sleep(3600)
        status = 200
        if os.path.exists(path + '.status'):
            with open(path + '.status') as f:
                status = int(f.read().strip())
        body = b''
        if os.path.isfile(path):
            with open(path, 'rb') as f:
                body = f.read()
        elif status == 200:
            status = 404
        total = len(body)
        if os.path.exists(path + '.size'):
            with open(path + '.size') as f:
                total = int(f.read().strip())
        start, end = 0, total
        ranged = re.fullmatch(r'bytes=(\d+)-', request_range or '')
        if status == 200 and ranged and total > 0:
            start = int(ranged.group(1))
            status = 206 if start < total else 416
            if status == 416:
                start = end = 0
        cut = taken(path + '.cut') if end > start else None
        corrupt = cut is None and start == 0 and end == total and taken(path + ".corrupt") is not None
        self.send_response(status)
        if status == 206:
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, total - 1, total))
        if not os.path.exists(path + '.nolength'):
            self.send_header('Content-Length', str(end - start))
        self.end_headers()
        if status == 204:
            return
        # In pieces, so that the client sees a download in several chunks.
        step = 16384 if total < CHUNK else CHUNK
        stop = min(end, start + int(cut)) if cut is not None else end
        for piece in pieces(body, total, start, stop, corrupt):
            for i in range(0, len(piece), step):
                self.wfile.write(piece[i:i + step])
        self.wfile.flush()
        if cut is not None:
            # Gone mid-body, without a TLS close, as when a connection drops.
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass  # the connection that was cut


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print('PORT', server.server_address[1], flush=True)
server.serve_forever()
