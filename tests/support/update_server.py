#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 for the update tests.

    update_server.py ROOT TLS_DIR

Makes a self-signed certificate for 127.0.0.1 in TLS_DIR (cert.pem, which the
tests trust as their authority, and key.pem), serves the files under ROOT,
and prints "PORT <n>" once it listens. Beside a served file, sidecar files
change the answer:
  <file>.status    the status code to answer with (the body is the file's, if any)
  <file>.hang      the server accepts the request and never answers
  <file>.nolength  the body is sent without a Content-Length, ending at close
Every request's path is appended to ROOT/requests.log.
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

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
        with log_lock, open(os.path.join(root, 'requests.log'), 'a') as log:
            log.write(self.path + '\n')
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
        self.send_response(status)
        if not os.path.exists(path + '.nolength'):
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if status != 204 and body:
            # In pieces, so that the client sees a download in several chunks.
            for i in range(0, len(body), 16384):
                self.wfile.write(body[i:i + 16384])
                self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print('PORT', server.server_address[1], flush=True)
server.serve_forever()
