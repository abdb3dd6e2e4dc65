"""HTTPS test server on 127.0.0.1: prints its port, answers up to N connections, then exits.
Usage: tls_server.py CERT KEY N [BODY PATH]. Without BODY every GET gets 200 "tls ok"; with it,
a GET of exactly PATH gets 200 BODY and any other 404. Gives up after 10 s without a
connection."""
import http.server
import ssl
import sys

BODY = sys.argv[4].encode() if len(sys.argv) > 4 else None
PATH = sys.argv[5] if len(sys.argv) > 5 else None


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        found = BODY is None or self.path == PATH
        body = (b"tls ok" if BODY is None else BODY) if found else b"not here"
        self.send_response(200 if found else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.timeout = 10
print(server.server_address[1], flush=True)
for _ in range(int(sys.argv[3])):
    server.handle_request()
